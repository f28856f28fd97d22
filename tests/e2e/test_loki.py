"""Shipping runs to Loki: `push`, `post-run`, and a real playbook run through the plugin."""

import json
import os
import shutil

import pytest

from loki_helpers import (LOG_DIR, REPO, by_host, encode, error, expected_streams, host,
                          loki_peer, make_plugin_project, recording_proxy, run_log, wait_for,
                          write_run)

PUSH_PATH = "/loki/api/v1/push"


def out(result):
    return result.stdout.decode()


def test_push_sends_every_run_log_newest_first(sandbox):
    newest = json.loads(run_log(playbook="deploy.yml", hosts={
        "db1": host("failed", error(msg="boom", rc=2, module="command"), ok=1, failures=1),
        "web1": host("success", ok=3, changed=1)}))
    oldest = json.loads(run_log(start="2024-04-30T08:00:00", hosts={
        "web1": host("unreachable", error(msg="Host unreachable", module="connection"),
                     unreachable=1)}))
    paths = {
        "newest": write_run(sandbox, "deploy.yml_2024-05-01_10-21-00.json",
                            json.dumps(newest, indent=2), 10),
        "broken": write_run(sandbox, "broken.json", "{not json", 20),
        "empty": write_run(sandbox, "empty.json", run_log(hosts={}), 30),
        "oldest": write_run(sandbox, "site.yml_2024-04-30_08-00-05.json",
                            json.dumps(oldest, indent=2), 40),
    }
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url + "/")
        result = sandbox.quillmar("push")
    lines = out(result).splitlines(keepends=True)
    assert result.returncode == 0, result
    assert lines[0] == f"  ✓ pushed {paths['newest']}\n"
    assert lines[1].startswith(f"  ⚠ {paths['broken']}: parsing {paths['broken']}: ")
    assert lines[2:] == [f"  ✓ pushed {paths['empty']}\n", f"  ✓ pushed {paths['oldest']}\n"]
    pushes = peer.pushes()
    assert len(pushes) == 2  # the run without hosts sends nothing
    got = [by_host(json.loads(p.body)["streams"]) for p in pushes]
    assert got == [expected_streams(newest, "deploy.yml_2024-05-01_10-21-00"),
                   expected_streams(oldest, "site.yml_2024-04-30_08-00-05")]


def test_push_with_empty_endpoint_warns_per_run_log(sandbox):
    with_hosts = write_run(sandbox, "a.json", run_log(hosts={"h": host("success")}), 10)
    without = write_run(sandbox, "b.json", run_log(hosts={}), 20)
    sandbox.write_config()
    result = sandbox.quillmar("push")
    assert result.returncode == 0, result
    lines = out(result).splitlines(keepends=True)
    assert lines[0].startswith(f"  ⚠ {with_hosts}: POST {PUSH_PATH}: "
                               "URL using bad/illegal format or missing URL"), lines
    assert lines[1:] == [f"  ✓ pushed {without}\n"]


def test_push_never_shows_the_endpoints_password(sandbox):
    path = write_run(sandbox, "a.json", run_log(hosts={"h": host("success")}), 10)
    sandbox.write_config(loki_endpoint="http://loki:s3cr%40t@127.0.0.1:1/")
    result = sandbox.quillmar("push")
    assert result.returncode == 0, result
    assert out(result).startswith(
        f"  ⚠ {path}: POST http://loki:xxxxx@127.0.0.1:1/loki/api/v1/push: Failed to connect")
    assert b"s3cr" not in result.stdout + result.stderr


@pytest.mark.parametrize("log_dir", ["empty", "missing"])
def test_push_without_run_logs(sandbox, log_dir):
    if log_dir == "empty":
        os.makedirs(LOG_DIR, exist_ok=True)
        sandbox.write(os.path.join(LOG_DIR, "notes.txt"), "not a run log")
        os.makedirs(os.path.join(LOG_DIR, "dir.json"))
    else:
        shutil.rmtree(LOG_DIR, ignore_errors=True)
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        result = sandbox.quillmar("push")
    assert result.returncode == 0, result
    assert out(result) == "  No log files found.\n"
    assert peer.requests == []


# A host name, playbook and error text holding <, >, & and a line feed: the line's own
# escapes travel doubled inside the body.
SMALL_RUN = run_log(playbook="a&b.yml", start="2024-05-01T10:20:30", hosts={
    "web<1>": host("failed", error(msg='bad "x"\n<y>', rc=2, module="command"), ok=1,
                   failures=1)})
SMALL_BODY = (
    r'{"streams":[{"stream":{"host":"web\u003c1\u003e","job":"quillmar",'
    r'"playbook":"a\u0026b.yml","run_id":"a_b.yml_2024-05-01_10-21-00","status":"failed"},'
    r'"values":[["1714558830000000000","{\"changed\":0,\"end_time\":\"2024-05-01T10:21:00\",'
    r'\"error_module\":\"command\",\"error_msg\":\"bad \\\"x\\\"\\n\\u003cy\\u003e\",'
    r'\"error_rc\":2,\"error_stderr\":\"\",\"error_stdout\":\"\",\"failed\":1,'
    r'\"host\":\"web\\u003c1\\u003e\",\"ok\":1,\"playbook\":\"a\\u0026b.yml\",'
    r'\"run_id\":\"a_b.yml_2024-05-01_10-21-00\",\"skipped\":0,'
    r'\"start_time\":\"2024-05-01T10:20:30\",\"status\":\"failed\",\"unreachable\":0}"]]}]}'
).encode()


def test_post_run_pushes_only_the_newest_run_log(sandbox):
    write_run(sandbox, "older.json", run_log(hosts={"old": host("success")}), 60)
    write_run(sandbox, "a_b.yml_2024-05-01_10-21-00.json", SMALL_RUN, 5)
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url, loki_username="loki",
                             loki_password="s3cret")
        result = sandbox.quillmar("post-run")
    assert result.returncode == 0, result
    assert result.stdout == b""
    assert len(peer.requests) == 1
    req = peer.requests[0]
    assert (req.method, req.path) == ("POST", PUSH_PATH)
    assert req.header("Content-Type") == "application/json"
    assert req.header("Authorization") == "Basic bG9raTpzM2NyZXQ="
    assert req.header("Content-Length") == str(len(SMALL_BODY))
    assert req.body == SMALL_BODY
    assert req.body == encode({"streams": expected_streams(
        json.loads(SMALL_RUN), "a_b.yml_2024-05-01_10-21-00")})


def test_post_run_stops_at_a_newest_run_log_that_does_not_parse(sandbox):
    write_run(sandbox, "good.json", run_log(hosts={"h": host("success")}), 60)
    bad = write_run(sandbox, "bad.json", '{"hosts": {"h": {"summary": {"ok": 1.0}}}}', 5)
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        result = sandbox.quillmar("post-run")
    assert result.returncode == 1
    assert f"Error: parsing {bad}: " in out(result)
    assert peer.requests == []


def test_upper_case_http_proxy_is_used(sandbox):
    path = write_run(sandbox, "a.json", run_log(hosts={"h": host("success")}), 5)
    with loki_peer() as peer, recording_proxy(peer.port) as proxy:
        sandbox.write_config(loki_endpoint="http://loki.invalid:3100")
        result = sandbox.quillmar("push", env={"HTTP_PROXY": proxy.url})
    assert out(result) == f"  ✓ pushed {path}\n", result
    assert [r.path for r in proxy.requests] == ["http://loki.invalid:3100" + PUSH_PATH]
    assert len(peer.pushes()) == 1


@pytest.mark.parametrize("no_proxy_var", ["NO_PROXY", "no_proxy"])
def test_no_proxy_goes_direct(sandbox, no_proxy_var):
    with open("/etc/hosts", "a") as f:
        f.write("127.0.0.1 lokihost\n")
    write_run(sandbox, "a.json", run_log(hosts={"h": host("success")}), 5)
    with loki_peer() as peer, recording_proxy(peer.port) as proxy:
        sandbox.write_config(loki_endpoint=f"http://lokihost:{peer.port}")
        via = sandbox.quillmar("post-run", env={"HTTP_PROXY": proxy.url})
        direct = sandbox.quillmar("post-run", env={"HTTP_PROXY": proxy.url,
                                                   no_proxy_var: "example.org,lokihost"})
    assert via.returncode == 0 and direct.returncode == 0, (via, direct)
    assert len(proxy.requests) == 1  # only the first went through the proxy
    assert len(peer.pushes()) == 2


def _plugin_landed():
    return "CALLBACK_NAME" in (REPO / "assets" / "quillmar_callback.py").read_text()


@pytest.mark.skipif(not _plugin_landed(), reason="the callback plugin is not in this tree yet")
def test_playbook_run_is_pushed_by_the_plugin(sandbox):
    project = "/srv/lokiproject"
    make_plugin_project(sandbox, project, ["alpha", "beta"], [
        "- ansible.builtin.command: /bin/true",
        "- ansible.builtin.fail: {msg: 'beta <fails> & stops'}",
        "  when: inventory_hostname == 'beta'"])
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        run = sandbox.run(["/usr/bin/ansible-playbook", "site.yml"], cwd=project,
                          env={"ANSIBLE_CONFIG": os.path.join(project, "ansible.cfg"),
                               "ANSIBLE_NOCOLOR": "1"})
        assert run.returncode == 2, run  # beta failed
        assert wait_for(lambda: peer.pushes(), timeout=60), "post-run pushed nothing"
        logs = [n for n in os.listdir(LOG_DIR) if n.endswith(".json")]
    assert len(logs) == 1
    with open(os.path.join(LOG_DIR, logs[0])) as f:
        doc = json.load(f)
    assert len(peer.pushes()) == 1
    streams = by_host(json.loads(peer.pushes()[0].body)["streams"])
    assert [s["stream"]["host"] for s in streams] == ["alpha", "beta"]
    assert [s["stream"]["status"] for s in streams] == ["success", "failed"]
    assert streams == expected_streams(doc, logs[0][:-len(".json")])
