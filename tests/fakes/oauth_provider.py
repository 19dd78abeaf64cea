"""The OAuth 2.0 side shared by the Google and Microsoft fakes: an authorisation endpoint that
signs the user in at once and redirects to the loopback address with a code, and a token endpoint.
Every request is checked by oauthlib's WebApplicationServer with PKCE required, so the client's
verifier, challenge, redirect address, grant type, client id and secret are judged by code the
project did not write.

The registered client: `client_id`, and `client_secret` when the client is confidential (a public
client must send none). Redirect addresses are accepted on the loopback host given, at any port
(native apps bind a port of their own). Tokens are "fake-access-N" and "fake-refresh-N".
"""

import itertools
import os
import threading
import urllib.parse

os.environ["OAUTHLIB_INSECURE_TRANSPORT"] = "1"  # the fake speaks plain HTTP on 127.0.0.1

from oauthlib.oauth2 import RequestValidator, WebApplicationServer  # noqa: E402
from oauthlib.oauth2.rfc6749 import errors  # noqa: E402


class Client:
    def __init__(self, client_id):
        self.client_id = client_id


class Validator(RequestValidator):
    def __init__(self, client_id, client_secret, redirect_host):
        self.client_id = client_id
        self.client_secret = client_secret
        self.redirect_host = redirect_host
        self.lock = threading.Lock()
        self.codes = {}
        self.refresh_tokens = {}

    # Clients
    def validate_client_id(self, client_id, request, *args, **kwargs):
        return client_id == self.client_id

    def client_authentication_required(self, request, *args, **kwargs):
        return self.client_secret is not None

    def authenticate_client(self, request, *args, **kwargs):
        if request.client_id != self.client_id or request.client_secret != self.client_secret:
            return False
        request.client = Client(request.client_id)
        return True

    def authenticate_client_id(self, client_id, request, *args, **kwargs):
        if client_id != self.client_id or getattr(request, "client_secret", None) is not None:
            return False
        request.client = Client(client_id)
        return True

    # The authorisation request
    def validate_redirect_uri(self, client_id, redirect_uri, request, *args, **kwargs):
        parts = urllib.parse.urlsplit(redirect_uri)
        return (parts.scheme == "http" and parts.hostname == self.redirect_host.strip("[]")
                and parts.port is not None and parts.path in ("", "/") and not parts.query)

    def get_default_redirect_uri(self, client_id, request, *args, **kwargs):
        return None

    def validate_response_type(self, client_id, response_type, client, request, *args, **kwargs):
        return response_type == "code"

    def validate_scopes(self, client_id, scopes, client, request, *args, **kwargs):
        return bool(scopes)

    def get_default_scopes(self, client_id, request, *args, **kwargs):
        return []

    def is_pkce_required(self, client_id, request):
        return True

    def save_authorization_code(self, client_id, code, request, *args, **kwargs):
        with self.lock:
            self.codes[code["code"]] = {
                "client_id": client_id,
                "redirect_uri": request.redirect_uri,
                "challenge": request.code_challenge,
                "method": request.code_challenge_method,
                "scopes": request.scopes,
            }

    # The token request
    def validate_code(self, client_id, code, client, request, *args, **kwargs):
        with self.lock:
            saved = self.codes.get(code)
        if saved is None or saved["client_id"] != client_id:
            return False
        request.scopes = saved["scopes"]
        request.user = "user"
        return True

    def get_code_challenge(self, code, request):
        with self.lock:
            saved = self.codes.get(code)
        return saved["challenge"] if saved else None

    def get_code_challenge_method(self, code, request):
        with self.lock:
            saved = self.codes.get(code)
        return saved["method"] if saved else None

    def confirm_redirect_uri(self, client_id, code, redirect_uri, client, request, *args, **kwargs):
        with self.lock:
            saved = self.codes.get(code)
        return saved is not None and saved["redirect_uri"] == redirect_uri

    def validate_grant_type(self, client_id, grant_type, client, request, *args, **kwargs):
        return grant_type in ("authorization_code", "refresh_token")

    def invalidate_authorization_code(self, client_id, code, request, *args, **kwargs):
        with self.lock:
            self.codes.pop(code, None)

    def save_bearer_token(self, token, request, *args, **kwargs):
        if "refresh_token" in token:
            with self.lock:
                self.refresh_tokens[token["refresh_token"]] = {"client_id": request.client_id,
                                                               "scopes": request.scopes}

    def validate_refresh_token(self, refresh_token, client, request, *args, **kwargs):
        with self.lock:
            saved = self.refresh_tokens.get(refresh_token)
        return saved is not None and saved["client_id"] == client.client_id

    def get_original_scopes(self, refresh_token, request, *args, **kwargs):
        with self.lock:
            return self.refresh_tokens[refresh_token]["scopes"]

    def rotate_refresh_token(self, request):
        return False  # the providers keep a refresh token until it is revoked


def make_server(validator):
    counter = itertools.count(1)
    numbers = threading.local()

    def access(request):
        numbers.n = next(counter)
        return "fake-access-%d" % numbers.n

    def refresh(request):
        return "fake-refresh-%d" % numbers.n

    return WebApplicationServer(validator, token_generator=access, refresh_token_generator=refresh)


def header(request, name):
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def authorize(server, request, deny=False):
    """The user signs in at once: 302 to the redirect address with a code (or, with `deny`,
    with error=access_denied), and the state given."""
    uri = "http://" + (header(request, "Host") or "127.0.0.1") + request["path"]
    try:
        scopes, credentials = server.validate_authorization_request(uri, "GET", "", {})
        if deny:
            denied = errors.AccessDeniedError(state=credentials.get("state"))
            return {"status": 302, "headers": {"Location": denied.in_uri(credentials["redirect_uri"])}, "body": ""}
        headers, _, status = server.create_authorization_response(uri, "GET", "", {}, scopes, credentials)
        return {"status": status, "headers": {"Location": headers["Location"]}, "body": ""}
    except errors.FatalClientError as e:
        return {"status": e.status_code, "json": {"error": e.error, "error_description": e.description}}
    except errors.OAuth2Error as e:
        return {"status": 302, "headers": {"Location": e.in_uri(e.redirect_uri)}, "body": ""}


def token(server, request):
    uri = "http://" + (header(request, "Host") or "127.0.0.1") + request["path"]
    headers = {name: value for name, value in request["headers"]}
    answer_headers, body, status = server.create_token_response(uri, "POST", request["body"], headers)
    out = {"status": status, "body": body or ""}
    out["headers"] = {"Content-Type": "application/json"}
    out["headers"].update({k: v for k, v in answer_headers.items() if k.lower() != "content-type"})
    return out
