#!/usr/bin/env python3
"""Reference SigV4 signatures from botocore, for the signer's tests.

Reads a JSON list of requests on standard input: method, url, headers (a list
of [name, value]), body, service, region, access, secret, token, timestamp
("%Y%m%dT%H%M%SZ"). Prints a JSON list of the Authorization headers.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def sign(case):
    moment = datetime.datetime.strptime(case["timestamp"], "%Y%m%dT%H%M%SZ")
    botocore.auth.get_current_datetime = lambda: moment
    request = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode(),
                         headers=dict(case["headers"]))
    credentials = Credentials(case["access"], case["secret"], case["token"] or None)
    if case["service"] == "s3":
        signer = botocore.auth.S3SigV4Auth(credentials, "s3", case["region"])
        request.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    else:
        signer = botocore.auth.SigV4Auth(credentials, case["service"], case["region"])
    signer.add_auth(request)
    return request.headers["Authorization"]


print(json.dumps([sign(case) for case in json.load(sys.stdin)]))
