"""The access-control routes over real HTTP: fixed sign-on settings and
echoes under /api/v1/auth, and the API key table and quotas under
/api/v1/admin (key format, scope filtering, revocation)."""

import datetime
import re

import pytest

from api_client import Api, api, assert_sorted_keys  # noqa: F401 (fixture)

KEY = re.compile(r"tk_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")


def test_auth_fixed_answers_and_echoes(api):
    cfg = api.get("/api/v1/auth/config")
    assert cfg == {"sso": None,
                   "jit_provisioning": {"enabled": False, "default_role": "viewer", "allowed_domains": None},
                   "session_duration_hours": 24, "mfa_required": False,
                   "providers": ["okta", "azure_ad", "google_workspace", "custom_oidc"]}
    assert_sorted_keys(cfg)
    assert api.put("/api/v1/auth/config", {"mfa_required": True}) == {"updated": True,
                                                                      "config": {"mfa_required": True}}
    assert api.put("/api/v1/auth/config", raw="[1, 2]") == {"updated": True, "config": [1, 2]}
    assert api.get("/api/v1/auth/config")["mfa_required"] is False
    assert api.get("/api/v1/auth/status") == {"authenticated": False, "user": None,
                                              "message": "SSO not configured. Running in local mode."}
    assert api.get("/api/v1/auth/users") == {"users": [], "total": 0}
    assert api.post("/api/v1/auth/users", {"email": "a@b.c"}) == {"invited": "a@b.c"}
    assert api.post("/api/v1/auth/users", {"email": 1}) == {"invited": ""}
    assert api.get("/api/v1/auth/users")["total"] == 0
    assert api.delete("/api/v1/auth/users/a%40b.c") == {"removed": "a@b.c"}
    # No body is read by the connection test.
    assert api.post("/api/v1/auth/test") == {"connected": False, "message": "SSO not configured"}


def test_quotas(api):
    q = api.get("/api/v1/admin/quotas")
    assert q == {"quotas": [
        {"type": "sessions_per_day", "limit": 100, "current": 0, "is_hard_limit": False},
        {"type": "tokens_per_month", "limit": 10000000, "current": 0, "is_hard_limit": True},
        {"type": "cost_per_month", "limit": 500.0, "current": 0.0, "is_hard_limit": True},
    ]}
    assert isinstance(q["quotas"][0]["limit"], int) and isinstance(q["quotas"][2]["limit"], float)
    assert isinstance(q["quotas"][2]["current"], float)
    assert api.put("/api/v1/admin/quotas", {"x": 1}) == {"updated": True, "quotas": {"x": 1}}
    assert api.get("/api/v1/admin/quotas") == q


def test_keys_create_filter_and_revoke(start_server, free_port):
    srv = start_server(free_port)
    srv.wait_ready()
    fresh = Api(srv.bound_port)
    assert fresh.get("/api/v1/admin/keys") == {"keys": [], "total": 0}

    first = fresh.post("/api/v1/admin/keys", {})
    assert first["created"] is True
    rec = first["key"]
    assert_sorted_keys(rec)
    assert rec["name"] == "default" and rec["scopes"] == []
    assert len(rec["key"]) == 35 and KEY.fullmatch(rec["key"])
    assert rec["created_at"].endswith("+00:00")
    datetime.datetime.fromisoformat(rec["created_at"])
    second = fresh.post("/api/v1/admin/keys", {})["key"]
    assert second["key"] != rec["key"]

    scoped = fresh.post("/api/v1/admin/keys", {"name": "ci", "scopes": ["read", 5, "write", None, ["x"]]})["key"]
    assert scoped["name"] == "ci" and scoped["scopes"] == ["read", "write"]
    odd = fresh.post("/api/v1/admin/keys", {"name": 7, "scopes": "read"})["key"]
    assert odd["name"] == "default" and odd["scopes"] == []

    listing = fresh.get("/api/v1/admin/keys")
    assert listing["total"] == 4
    assert sorted(k["key"] for k in listing["keys"]) == sorted(k["key"] for k in [rec, second, scoped, odd])
    assert scoped in listing["keys"]

    # Revoking an unknown id (or one with path characters) changes nothing.
    for other in ["tk_nope", "..%2F..%2Fetc", rec["key"].upper()]:
        assert fresh.delete("/api/v1/admin/keys/" + other) == {"revoked": other.replace("%2F", "/")}
        assert fresh.get("/api/v1/admin/keys") == listing
    assert fresh.delete(f"/api/v1/admin/keys/{rec['key']}") == {"revoked": rec["key"]}
    after = fresh.get("/api/v1/admin/keys")
    assert after["total"] == 3 and rec["key"] not in [k["key"] for k in after["keys"]]
    # A second revocation of the same key is still answered.
    assert fresh.delete(f"/api/v1/admin/keys/{rec['key']}") == {"revoked": rec["key"]}
    assert fresh.get("/api/v1/admin/keys")["total"] == 3


@pytest.mark.parametrize("method,path", [
    ("PUT", "/api/v1/auth/config"), ("POST", "/api/v1/auth/users"),
    ("POST", "/api/v1/admin/keys"), ("PUT", "/api/v1/admin/quotas"),
])
def test_json_routes_refuse_other_bodies(api, method, path):
    status, payload = api.call(method, path, raw="not json")
    assert status == 400 and "error" in payload
    assert api.get("/api/v1/admin/keys")["total"] == 0
