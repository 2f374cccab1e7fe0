#!/usr/bin/python3
"""The awscli side of the S3 transport benchmark's HEADs: one head-object
call per key through awscli's own command driver, all in this one process,
one request at a time (awscli has no command that checks many objects).
Run with the Python that awscli is installed for (Debian's /usr/bin/python3).

  transport_bench_s3_awscli.py ENDPOINT BUCKET KEYS_FILE

KEYS_FILE holds one key per line. Prints "seconds S" for the loop alone (the
driver is built before the clock starts) and exits non-zero when a call
failed. Credentials and the private config come from the environment.
"""
import contextlib
import io
import sys
import time

from awscli.clidriver import create_clidriver


def main():
    endpoint, bucket, keys_file = sys.argv[1:4]
    with open(keys_file) as f:
        keys = [line.strip() for line in f if line.strip()]
    driver = create_clidriver()
    sink = io.StringIO()
    start = time.monotonic()
    for key in keys:
        args = ["s3api", "head-object", "--bucket", bucket, "--key", key]
        with contextlib.redirect_stdout(sink):
            rc = driver.main(args + ["--endpoint-url", endpoint, "--output", "json"])
        sink.seek(0)
        sink.truncate()
        if rc != 0:
            print("awscli failed on %s (%d)" % (key, rc), file=sys.stderr)
            sys.exit(1)
    print("seconds %.6f" % (time.monotonic() - start), flush=True)


if __name__ == "__main__":
    main()
