#!/usr/bin/env python3
"""Presigned S3 URLs as botocore makes them, at a time the caller gives.

Reads one JSON object per line from standard input and answers one JSON
object per line:

  in:  {"method": "PUT", "url": "http://host/bucket/key", "params": [[k, v], ...],
        "region": "us-east-1", "access_key": "...", "secret_key": "...",
        "time": 1709622489, "endpoint": "http://host", "bucket": "b", "key": "k"}
  out: {"signer": URL, "client": URL or null}

"signer" is botocore's query-string signer over exactly the URL and
parameters given. "client" is what a boto3 S3 client with path-style
addressing presigns for the same object ("endpoint", "bucket" and "key"
given, no "params"), which also checks how the key went into the URL.
Lifetime 300 seconds. Prints "ready" first; ends when its input closes.
"""
import datetime
import json
import sys
from unittest import mock

try:
    import boto3
    from botocore.auth import S3SigV4QueryAuth
    from botocore.awsrequest import AWSRequest
    from botocore.config import Config
    from botocore.credentials import Credentials
except ImportError as e:  # the caller reports this line
    print("missing botocore/boto3: %s" % e, flush=True)
    sys.exit(2)

CLIENT_METHODS = {
    "PUT": "put_object",
    "GET": "get_object",
    "HEAD": "head_object",
    "DELETE": "delete_object",
}


def presign(case):
    frozen = datetime.datetime.fromtimestamp(case["time"], datetime.timezone.utc).replace(tzinfo=None)
    creds = Credentials(case["access_key"], case["secret_key"])
    with mock.patch("botocore.auth.get_current_datetime", return_value=frozen):
        request = AWSRequest(method=case["method"], url=case["url"],
                             params=dict(case.get("params", [])))
        S3SigV4QueryAuth(creds, "s3", case["region"], expires=300).add_auth(request)
        answer = {"signer": request.url, "client": None}
        if "key" in case:
            client = boto3.client(
                "s3", endpoint_url=case["endpoint"], region_name=case["region"],
                aws_access_key_id=case["access_key"], aws_secret_access_key=case["secret_key"],
                config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
            answer["client"] = client.generate_presigned_url(
                CLIENT_METHODS[case["method"]],
                Params={"Bucket": case["bucket"], "Key": case["key"]}, ExpiresIn=300)
    return answer


def main():
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(presign(json.loads(line))), flush=True)


if __name__ == "__main__":
    main()
