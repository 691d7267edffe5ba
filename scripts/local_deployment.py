#!/usr/bin/env python3
"""A complete local deployment for trying Skyvane Engine without the cloud.

Starts, on 127.0.0.1 only:
  - the moto server and the function fake (tests/support/cloud_fake.py), seeded
    with an identity pool, the buckets, the tables, the remote download switch
    and an archive list of a few synthetic GUPPI files;
  - nginx over HTTPS (a throw-away CA) serving those files.
Then runs the given command with SKYVANE_DEPLOYMENT pointing at the settings
file, and stops everything when the command ends.

  scripts/local_deployment.py --build build --state build/local_deployment -- build/app/skyvane

Like a deployment, it copies every collection record into the key table (a
deployment's back end does that), and its database outlives a launch: the
tables are saved in the state directory (database.json) while it runs and when
it stops, and restored at the next start, so a job stopped by closing the
window finds its key again and resumes.

The synthetic files are made once by the project's generator (bench make_guppi)
and kept in the state directory between runs.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "127.0.0.1"
SWITCH_TEXT = "ALLOWED\n"
ARCHIVE_LIST_KEY = "oda_file_lists/oda_files_valid.fb"

# Objects of the synthetic archive: name, centre frequency (MHz), files, MJD day.
OBJECTS = [
    ("SYNTH-PULSAR", 1420.0, 3, 60310),
    ("SYNTH-BEACON", 8420.0, 2, 60311),
]
# Two neighbouring files hold a few FFTs at the default 10 Hz resolution (524288 samples).
CHANNELS = 4
CHAN_BW = 2.9296875  # MHz
SAMPLES_PER_BLOCK = 65536
BLOCKS = 8


def say(text):
    print(f"local deployment: {text}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def read_header(path):
    cards = {}
    with open(path, "rb") as f:
        while True:
            card = f.read(80).decode("ascii", "replace")
            if len(card) < 80 or card.startswith("END"):
                break
            key, _, value = card.partition("=")
            cards[key.strip()] = value.strip().strip("'").strip()
    return cards


def make_files(build, files_dir):
    """The synthetic GUPPI files, one generator run per object; cached while
    the parameters stay the same."""
    tool = os.path.join(build, "bench", "make_guppi")
    stamp = os.path.join(files_dir, "parameters.json")
    params = json.dumps([OBJECTS, CHANNELS, CHAN_BW, SAMPLES_PER_BLOCK, BLOCKS])
    if not os.path.exists(stamp) or open(stamp).read() != params:
        for name in os.listdir(files_dir):
            os.remove(os.path.join(files_dir, name))
    made = []
    for name, freq, count, mjd in OBJECTS:
        stem = name.lower()
        paths = [os.path.join(files_dir, f"{stem}.{i:04d}.raw") for i in range(count)]
        if not all(os.path.exists(p) for p in paths):
            if not os.access(tool, os.X_OK):
                sys.exit(f"local deployment: {tool} is missing (build the make_guppi target)")
            subprocess.run([tool, "--dir", files_dir, "--stem", stem, "--channels", str(CHANNELS),
                            "--samples-per-block", str(SAMPLES_PER_BLOCK), "--blocks", str(BLOCKS),
                            "--files", str(count), "--obsfreq", str(freq), "--chan-bw", str(CHAN_BW),
                            "--stt-imjd", str(mjd), "--content", "tone", "--tone-bin", "300",
                            "--amplitude", "30"],
                           check=True, stdout=subprocess.DEVNULL)
        made.append((name, freq, paths))
    with open(stamp, "w") as f:
        f.write(params)
    return made


def archive_records(made, base_url):
    records = []
    for name, freq, paths in made:
        for i, path in enumerate(paths):
            h = read_header(path)
            tbin = float(h.get("TBIN", 1e-6 / CHAN_BW))
            duration = BLOCKS * SAMPLES_PER_BLOCK * tbin
            mjd = float(h.get("STT_IMJD", 40587)) + float(h.get("STT_SMJD", 0)) / 86400.0
            start = (float(h.get("STT_IMJD", 40587)) - 40587) * 86400 + float(h.get("STT_SMJD", 0)) + i * duration
            with open(path, "rb") as f:
                md5 = hashlib.md5(f.read()).hexdigest()
            records.append({
                "center_frequency": freq,
                "bandwidth": CHANNELS * CHAN_BW,
                "downlink_link": f"{base_url}/files/{os.path.basename(path)}",
                "file_type": "GUPPI",
                "md5_sum": md5,
                "mjd_time": mjd,
                "object": name,
                "observer": "synthetic",
                "size_bytes": os.path.getsize(path),
                "telescope": "Synthetic Telescope",
                "utc_time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(start)),
                "duration": duration,
                "start_utc": start,
                "tbin": tbin,
                "scan": i,
                "header_errs": "",
            })
    return records


def archive_list_bytes(records, work):
    """The FlatBuffers archive list, made by flatc from our own schema."""
    src = os.path.join(work, "oda_files.json")
    with open(src, "w") as f:
        json.dump({"oda_files": records}, f)
    schema = os.path.join(ROOT, "records", "schemas", "oda_file_list.fbs")
    subprocess.run(["flatc", "-b", "-o", work, schema, src], check=True)
    with open(os.path.join(work, "oda_files.bin"), "rb") as f:
        return f.read()


def make_ca(tls):
    """A throw-away CA and a server certificate for 127.0.0.1, made once."""
    ca, key, crt = (os.path.join(tls, n) for n in ("ca.pem", "server.key", "server.pem"))
    if all(os.path.exists(p) for p in (ca, key, crt)):
        return ca, key, crt
    os.makedirs(tls, exist_ok=True)
    ca_key = os.path.join(tls, "ca.key")
    run = lambda *a: subprocess.run(list(a), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "30",
        "-subj", "/CN=Skyvane local deployment CA")
    csr = os.path.join(tls, "server.csr")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(tls, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "30", "-extfile", ext)
    return ca, key, crt


def start_nginx(state, files_dir, key, crt):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    port = free_port()
    run_dir = os.path.join(state, "nginx")
    os.makedirs(os.path.join(run_dir, "logs"), exist_ok=True)
    conf = os.path.join(run_dir, "nginx.conf")
    # Started as root, nginx's workers would drop to "nobody", who cannot read
    # the files here: keep them on the current user.
    user = ""
    if os.geteuid() == 0:
        import grp
        import pwd
        user = f"user {pwd.getpwuid(0).pw_name} {grp.getgrgid(os.getegid()).gr_name};\n"
    with open(conf, "w") as f:
        f.write(f"""{user}daemon off;
worker_processes 1;
pid {run_dir}/nginx.pid;
error_log {run_dir}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log {run_dir}/logs/access.log;
  client_body_temp_path {run_dir}/body;
  proxy_temp_path {run_dir}/proxy;
  fastcgi_temp_path {run_dir}/fastcgi;
  uwsgi_temp_path {run_dir}/uwsgi;
  scgi_temp_path {run_dir}/scgi;
  types {{ application/octet-stream raw; }}
  server {{
    listen {HOST}:{port} ssl http2;
    ssl_certificate {crt};
    ssl_certificate_key {key};
    location /files/ {{ alias {files_dir}/; }}
  }}
}}
""")
    proc = subprocess.Popen([nginx, "-p", run_dir, "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(run_dir, "logs", "stderr.log"), "w"))
    for _ in range(100):
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    sys.exit(f"local deployment: nginx did not start (see {run_dir}/logs)")


def start_cloud():
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "support", "cloud_fake.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line:
        sys.exit("local deployment: the cloud fake did not start (python3 needs moto, boto3 and Flask)")
    ports = json.loads(line)
    return proc, ports["moto"], ports["functions"]


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")


def seed_cloud(moto_port, functions_port, list_bytes, ca):
    import boto3  # from the same interpreter as the fake

    moto_url = f"http://{HOST}:{moto_port}"
    d = {
        "archive_list_bucket": "skyvane-archive-local",
        "log_bucket": "skyvane-logs-local",
        "switch_object_key": "ALLOW_DAV_DOWNLOADS",
        "switch_text": SWITCH_TEXT,
        "open_data_archive_table": "OpenDataArchive",
        "collections_table": "LocalCollectionsDebug",
        "key_table": "LocalCollections",
        "progress_table": "EngineProgress",
        "download_slots_table": "MaxConcurrentDAVDownloads",
        "throttle_function": "throttle_dav_download_func",
        "archive_host_suffix": ".data.archive.lan",
        "chat_invite_link": "https://chat.invalid/invite",
        "archive_search_link": "https://archive.invalid/search",
        "ca_file": ca,
    }
    reply = post(f"http://{HOST}:{functions_port}/_fake/seed", {
        "identity_pool": "skyvane-local",
        "buckets": [d["archive_list_bucket"], d["log_bucket"]],
        "tables": [
            {"name": d["open_data_archive_table"], "hash": "download_link"},
            {"name": d["collections_table"], "hash": "collection_id"},
            {"name": d["key_table"], "hash": "uuid", "range": "collection_id"},
            {"name": d["progress_table"], "hash": "uuid"},
            {"name": d["download_slots_table"], "hash": "id"},
        ],
    })
    d["account_id"] = reply["account_id"]
    d["identity_pool_id"] = reply["identity_pool_id"]
    s3 = boto3.session.Session(aws_access_key_id="testing", aws_secret_access_key="testing",
                               region_name="us-east-1").client("s3", endpoint_url=moto_url)
    s3.put_object(Bucket=d["archive_list_bucket"], Key=ARCHIVE_LIST_KEY, Body=list_bytes,
                  Metadata={"md5": hashlib.md5(list_bytes).hexdigest()})
    s3.put_object(Bucket=d["archive_list_bucket"], Key=d["switch_object_key"], Body=SWITCH_TEXT.encode())
    d["endpoints"] = {"s3": moto_url, "dynamodb": moto_url, "cognito-identity": moto_url,
                      "lambda": f"http://{HOST}:{functions_port}"}
    return d


class Database:
    """The deployment's tables, kept between launches in `path`. While it runs
    a thread copies each collection record into the key table, as the back
    end of a deployment does, and saves the tables whenever they changed."""

    INTERVAL = 0.2  # seconds between rounds; a job needs its key only at its next start

    def __init__(self, moto_url, d, path):
        import boto3  # from the same interpreter as the fake

        self.db = boto3.session.Session(aws_access_key_id="testing", aws_secret_access_key="testing",
                                        region_name="us-east-1").client("dynamodb", endpoint_url=moto_url)
        self.tables = [d[k] for k in ("open_data_archive_table", "collections_table", "key_table",
                                      "progress_table", "download_slots_table")]
        self.collections, self.keys = d["collections_table"], d["key_table"]
        self.path = path
        self.saved = None
        self.failure = None
        self.done = threading.Event()
        self.thread = None

    def restore(self):
        """Puts the saved items back; a file that cannot be read stops the
        start, since starting empty would lose the keys of work in progress."""
        if not os.path.exists(self.path):
            return 0
        try:
            with open(self.path) as f:
                saved = json.load(f)
            count = 0
            for table in self.tables:
                for item in saved.get(table, []):
                    self.db.put_item(TableName=table, Item=item)
                    count += 1
        except Exception as e:  # a damaged file or item: nothing is overwritten
            sys.exit(f"local deployment: cannot restore {self.path}: {e}. "
                     "Move it away to start with an empty database.")
        self.saved = self.snapshot()
        return count

    def start(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stop(self):
        """The last round, before the servers stop."""
        self.done.set()
        if self.thread:
            self.thread.join()
        self.round()

    def run(self):
        while not self.done.wait(self.INTERVAL):
            self.round()

    def round(self):
        try:
            items = self.snapshot()
            keys = {self.key_of(i) for i in items[self.keys]}
            for item in items[self.collections]:
                # A record without its key attributes cannot be a key item.
                if "uuid" in item and "collection_id" in item and self.key_of(item) not in keys:
                    self.db.put_item(TableName=self.keys, Item=item)
                    keys.add(self.key_of(item))
                    items = None
            if items is None:
                items = self.snapshot()
            if items != self.saved:
                self.save(items)
            self.failure = None
        except Exception as e:  # the server went away, or the disk is full: say it once
            if str(e) != self.failure:
                self.failure = str(e)
                say(f"database round failed: {e}")

    @staticmethod
    def key_of(item):
        return json.dumps(item, sort_keys=True)

    def snapshot(self):
        out = {}
        for table in self.tables:
            items = []
            for page in self.db.get_paginator("scan").paginate(TableName=table, ConsistentRead=True):
                items += page.get("Items", [])
            out[table] = sorted(items, key=self.key_of)
        return out

    def save(self, items):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(items, f, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)
        self.saved = items


def write_settings(d, path):
    def q(v):
        return json.dumps(v)  # JSON strings are valid YAML scalars
    lines = [f"{k}: {q(v)}" for k, v in d.items() if k != "endpoints"]
    lines.append("endpoints:")
    lines += [f"  {k}: {q(v)}" for k, v in d["endpoints"].items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--state", default=None, help="cache and run directory (default: <build>/local_deployment)")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    state = os.path.abspath(args.state or os.path.join(args.build, "local_deployment"))
    files_dir = os.path.join(state, "files")
    os.makedirs(files_dir, exist_ok=True)

    children = []
    database = None

    def stop(*_):
        if database:
            database.stop()
        for p in reversed(children):
            if p.poll() is None:
                if p.stdin:
                    p.stdin.close()
                p.terminate()
        for p in children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()

    signal.signal(signal.SIGTERM, lambda *a: (stop(), sys.exit(143)))
    try:
        made = make_files(os.path.abspath(args.build), files_dir)
        ca, key, crt = make_ca(os.path.join(state, "tls"))
        nginx, port = start_nginx(state, files_dir, key, crt)
        children.append(nginx)
        base = f"https://{HOST}:{port}"
        say(f"nginx serves {sum(len(p) for _, _, p in made)} synthetic GUPPI files at {base}/files/ "
            f"(CA {ca})")
        with tempfile.TemporaryDirectory(dir=state) as work:
            list_bytes = archive_list_bytes(archive_records(made, base), work)
        cloud, moto_port, functions_port = start_cloud()
        children.append(cloud)
        d = seed_cloud(moto_port, functions_port, list_bytes, ca)
        say(f"moto serves storage, tables and identities at http://{HOST}:{moto_port}, "
            f"the function fake at http://{HOST}:{functions_port}")
        kept = Database(f"http://{HOST}:{moto_port}", d, os.path.join(state, "database.json"))
        restored = kept.restore()
        database = kept  # saved from now on; a file that failed to restore stays as it was
        database.start()
        say(f"database kept in {database.path}" + (f" ({restored} items restored)" if restored else ""))
        settings = os.path.join(state, "skyvane_deployment.yml")
        write_settings(d, settings)
        say(f"settings in {settings}")
        if not command:
            say("running until interrupted (Ctrl+C)")
            signal.pause()
            return 0
        env = dict(os.environ, SKYVANE_DEPLOYMENT=settings)
        return subprocess.call(command, env=env)
    except KeyboardInterrupt:
        return 130
    finally:
        stop()
        if children:
            say("stopped")


if __name__ == "__main__":
    sys.exit(main())
