#!/usr/bin/env python3
"""Signs an image URL for a service started with -enable-url-signature.

    sign_url.py KEY URL      prints URL with its "sign" parameter added

The signature is HMAC-SHA256, keyed with the service's -url-signature-key,
over the decoded path (path prefix included) followed by the query without
"sign": names sorted, each name's values in their order, form-encoded. It is
sent as URL-safe base64 without padding.
"""
import base64
import hashlib
import hmac
import sys
from urllib.parse import parse_qsl, unquote, urlencode, urlsplit, urlunsplit


def sign(key, url):
    parts = urlsplit(url)
    params = [(k, v) for k, v in parse_qsl(parts.query, keep_blank_values=True) if k != "sign"]
    params.sort(key=lambda kv: kv[0].encode())  # by name; repeated values keep their order
    canonical = urlencode(params)
    digest = hmac.new(key.encode(), (unquote(parts.path) + canonical).encode(), hashlib.sha256).digest()
    signature = base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
    query = urlencode(params + [("sign", signature)])
    return urlunsplit((parts.scheme, parts.netloc, parts.path, query, parts.fragment))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(sign(sys.argv[1], sys.argv[2]))
