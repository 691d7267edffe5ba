#!/usr/bin/env python3
"""Cloud services for the tests, on 127.0.0.1 only.

Starts the moto server (object storage, database, identity pools) and a small
Flask fake of function invocation on free loopback ports, prints one JSON line
{"moto": port, "functions": port}, and runs until its standard input closes.

The function fake records every invocation and answers with a reply set per
function name. Its control paths:
  POST   /_fake/reply/<name>        {"status": 200, "body": "...", "function_error": ""}
  GET    /_fake/calls/<name>        [{"payload": "...", "headers": {...}}, ...]
  DELETE /_fake/calls/<name>
  GET    /_fake/objects/<bucket>    ["key", ...]
  POST   /_fake/seed                {"identity_pool": "name", "buckets": [...],
                                     "tables": [{"name": ..., "hash": ..., "range": ...}]}
                                    -> {"identity_pool_id": ..., "account_id": ...}
"""
import json
import logging
import os
import sys
import threading

import boto3
from flask import Flask, Response, request
from moto.server import ThreadedMotoServer
from werkzeug.serving import WSGIRequestHandler, make_server

HOST = "127.0.0.1"
ACCOUNT_ID = "123456789012"  # moto's default account


class QuietHandler(WSGIRequestHandler):
    def log(self, *args, **kwargs):
        pass


def main():
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    moto = ThreadedMotoServer(ip_address=HOST, port=0, verbose=False)
    moto.start()
    moto_port = moto._server.server_port
    endpoint = f"http://{HOST}:{moto_port}"
    session = boto3.session.Session(aws_access_key_id="testing", aws_secret_access_key="testing",
                                    region_name="us-east-1")

    def client(name):
        return session.client(name, endpoint_url=endpoint)

    lock = threading.Lock()
    calls = {}
    replies = {}
    app = Flask("cloud_fake")

    @app.post("/2015-03-31/functions/<name>/invocations")
    def invoke(name):
        with lock:
            calls.setdefault(name, []).append({
                "payload": request.get_data(as_text=True),
                "headers": {k.lower(): v for k, v in request.headers.items()},
            })
            reply = replies.get(name, {"status": 200, "body": '{"status": "success"}', "function_error": ""})
        if not request.headers.get("Authorization", "").startswith("AWS4-HMAC-SHA256 Credential="):
            return Response('{"__type": "MissingAuthenticationTokenException", "message": "unsigned"}',
                            status=403, content_type="application/json")
        headers = {"X-Amz-Executed-Version": "$LATEST"}
        if reply.get("function_error"):
            headers["X-Amz-Function-Error"] = reply["function_error"]
        return Response(reply["body"], status=reply.get("status", 200), headers=headers,
                        content_type="application/json")

    @app.post("/_fake/reply/<name>")
    def set_reply(name):
        with lock:
            replies[name] = request.get_json(force=True)
        return "{}"

    @app.get("/_fake/calls/<name>")
    def get_calls(name):
        with lock:
            return Response(json.dumps(calls.get(name, [])), content_type="application/json")

    @app.delete("/_fake/calls/<name>")
    def clear_calls(name):
        with lock:
            calls.pop(name, None)
        return "{}"

    @app.get("/_fake/objects/<bucket>")
    def list_objects(bucket):
        keys = []
        for page in client("s3").get_paginator("list_objects_v2").paginate(Bucket=bucket):
            keys += [entry["Key"] for entry in page.get("Contents", [])]
        return Response(json.dumps(keys), content_type="application/json")

    @app.post("/_fake/seed")
    def seed():
        spec = request.get_json(force=True)
        result = {"account_id": ACCOUNT_ID, "identity_pool_id": ""}
        if spec.get("identity_pool"):
            pool = client("cognito-identity").create_identity_pool(
                IdentityPoolName=spec["identity_pool"], AllowUnauthenticatedIdentities=True)
            result["identity_pool_id"] = pool["IdentityPoolId"]
        s3 = client("s3")
        for bucket in spec.get("buckets", []):
            s3.create_bucket(Bucket=bucket)
        dynamodb = client("dynamodb")
        for table in spec.get("tables", []):
            keys = [{"AttributeName": table["hash"], "KeyType": "HASH"}]
            attributes = [{"AttributeName": table["hash"], "AttributeType": "S"}]
            if table.get("range"):
                keys.append({"AttributeName": table["range"], "KeyType": "RANGE"})
                attributes.append({"AttributeName": table["range"], "AttributeType": "S"})
            dynamodb.create_table(TableName=table["name"], KeySchema=keys, AttributeDefinitions=attributes,
                                  BillingMode="PAY_PER_REQUEST")
        return Response(json.dumps(result), content_type="application/json")

    functions = make_server(HOST, 0, app, threaded=True, request_handler=QuietHandler)
    threading.Thread(target=functions.serve_forever, daemon=True).start()

    print(json.dumps({"moto": moto_port, "functions": functions.server_port}), flush=True)
    sys.stdin.read()  # the test process closed our input, or ended
    functions.shutdown()
    moto.stop()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
    os._exit(0)
