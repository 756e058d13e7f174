"""The export, marketplace and cloud routes over real HTTP: fixed
catalogues, echoed updates (including the export configuration update with
its target in the path or the body) and defaults for missing members."""

import pytest

from api_client import api, assert_sorted_keys  # noqa: F401 (fixture)

TARGETS = [("langfuse", 100, 30), ("wandb", 100, 30), ("opentelemetry", 100, 30), ("pagerduty", 1, 5),
           ("opsgenie", 1, 5), ("splunk", 100, 30), ("elasticsearch", 100, 30), ("datadog", 100, 30),
           ("slack", 1, 5), ("discord", 1, 5)]


def test_export_catalogue_and_alerting(api):
    configs = api.get("/api/v1/export/configs")["configs"]
    assert configs == [{"target": t, "enabled": False, "endpoint": "", "batch_size": b, "flush_interval_secs": f}
                       for t, b, f in TARGETS]
    alerting = api.get("/api/v1/export/alerting")
    assert alerting == {"pagerduty": {"routing_key": "", "enabled": False},
                        "opsgenie": {"routing_key": "", "enabled": False}}
    assert api.put("/api/v1/export/alerting", {"pagerduty": {"enabled": True}}) == {
        "updated": True, "alert_config": {"pagerduty": {"enabled": True}}}
    assert api.get("/api/v1/export/alerting") == alerting


@pytest.mark.parametrize("path,body,answer", [
    ("/api/v1/export/configs/slack", {"enabled": True, "endpoint": "https://hooks"},
     {"updated": "slack", "config": {"enabled": True, "endpoint": "https://hooks"}}),
    ("/api/v1/export/configs/no-such-target", {}, {"updated": "no-such-target", "config": {}}),
    ("/api/v1/export/configs/a%2F..%2Fb", [1], {"updated": "a/../b", "config": [1]}),
    # On the bare collection path the body names the target.
    ("/api/v1/export/configs", {"target": "datadog", "enabled": True},
     {"updated": "datadog", "config": {"target": "datadog", "enabled": True}}),
    # The path wins over the body.
    ("/api/v1/export/configs/splunk", {"target": "datadog"}, {"updated": "splunk", "config": {"target": "datadog"}}),
])
def test_export_config_update_echoes(api, path, body, answer):
    before = api.get("/api/v1/export/configs")
    assert api.put(path, body) == answer
    assert api.get("/api/v1/export/configs") == before  # nothing is stored


@pytest.mark.parametrize("body", [{}, {"target": 5}, {"target": ""}, [], "slack"])
def test_export_config_update_without_target(api, body):
    out = api.put("/api/v1/export/configs", body)
    assert list(out) == ["error"] and "target" in out["error"]


def test_export_test_and_trigger(api):
    assert api.post("/api/v1/export/test/slack") == {"target": "slack", "connected": False,
                                                     "message": "API key not configured"}
    assert api.post("/api/v1/export/trigger", {"session_id": "s1"}) == {"exported": "s1", "status": "queued"}
    assert api.post("/api/v1/export/trigger", {"session_id": 9}) == {"exported": "", "status": "queued"}


def test_marketplace(api):
    empty = {"plugins": [], "query": "", "total": 0, "message": "Marketplace registry not connected"}
    assert api.get("/api/v1/marketplace/search") == empty
    assert api.get("/api/v1/marketplace/search?q=loop+guard&plugin_type=detector") == {**empty,
                                                                                       "query": "loop guard"}
    assert api.get("/api/v1/marketplace/plugins/x") == {"name": "x", "version": "0.1.0",
                                                        "description": "Plugin detail", "error": "not_found"}
    assert api.delete("/api/v1/marketplace/plugins/x") == {"uninstalled": "x", "status": "ok"}
    assert api.get("/api/v1/marketplace/installed") == {"installed": [], "total": 0}
    assert api.post("/api/v1/marketplace/install", {"name": "p"}) == {"installed": "p", "status": "ok"}
    assert api.post("/api/v1/marketplace/install", {}) == {"installed": "", "status": "ok"}
    assert api.post("/api/v1/marketplace/publish", {"name": "p"}) == {"published": "p", "status": "queued"}
    assert api.get("/api/v1/marketplace/installed")["total"] == 0


def test_cloud(api):
    providers = api.get("/api/v1/cloud/providers")["providers"]
    assert providers == [
        {"name": "aws", "regions": ["us-east-1", "us-west-2", "eu-west-1", "ap-southeast-1"],
         "status": "not_configured"},
        {"name": "azure", "regions": ["eastus", "westeurope", "southeastasia"], "status": "not_configured"},
        {"name": "gcp", "regions": ["us-central1", "europe-west1", "asia-east1"], "status": "not_configured"},
    ]
    assert api.get("/api/v1/cloud/providers/unknown/status") == {"provider": "unknown", "status": "configured",
                                                                 "connected": False}
    assert api.post("/api/v1/cloud/providers/aws/configure", {}) == {"configured": "aws", "region": None,
                                                                     "status": "ok"}
    assert api.post("/api/v1/cloud/providers/gcp/configure", {"region": "asia-east1"})["region"] == "asia-east1"
    assert api.post("/api/v1/cloud/deploy", {}) == {"deployed": True, "provider": "aws",
                                                    "message": "Deployment initiated"}
    assert api.post("/api/v1/cloud/deploy", {"provider": 3})["provider"] == "aws"
    assert api.post("/api/v1/cloud/deploy", {"provider": "azure"})["provider"] == "azure"


@pytest.mark.parametrize("method,path", [
    ("PUT", "/api/v1/export/configs"), ("PUT", "/api/v1/export/configs/slack"), ("POST", "/api/v1/export/trigger"),
    ("PUT", "/api/v1/export/alerting"), ("POST", "/api/v1/marketplace/install"),
    ("POST", "/api/v1/marketplace/publish"), ("POST", "/api/v1/cloud/providers/aws/configure"),
    ("POST", "/api/v1/cloud/deploy"),
])
def test_json_routes_refuse_other_bodies(api, method, path):
    status, payload = api.call(method, path, raw="{")
    assert status == 400 and "error" in payload
