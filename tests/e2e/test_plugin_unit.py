"""The callback plugin's class driven directly, with small stand-ins for Ansible's objects,
for what a real ansible-playbook run cannot produce, and with a fixed clock."""

import datetime
import importlib.util
import json
import os
import re
import stat
import types

import pytest

import plugin_helpers as ph
from plugin_helpers import error, host

LOG_DIR = "/srv/unit-logs"


def load_plugin():
    module_spec = importlib.util.spec_from_file_location("quillmar_callback_under_test", ph.PLUGIN)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


class Display:
    verbosity = 0

    def __init__(self):
        self.shown = []

    def display(self, text):
        self.shown.append(("display", text))

    def warning(self, text):
        self.shown.append(("warning", text))


class Host:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


def result(host_name, res=None, action="command"):
    return types.SimpleNamespace(_host=Host(host_name), _result=res or {},
                                 _task=types.SimpleNamespace(action=action))


class Stats:
    def __init__(self, counters):
        self.processed = {name: 1 for name in counters}
        self._counters = counters

    def summarize(self, name):
        return dict(self._counters[name])


def fixed_clock(*moments):
    """A stand-in for the datetime module whose now() returns the given UTC times in turn."""
    readings = iter(moments)

    class FixedDateTime(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            assert tz is datetime.timezone.utc
            m = next(readings)
            return cls(m.year, m.month, m.day, m.hour, m.minute, m.second, m.microsecond,
                       tzinfo=tz)

    return types.SimpleNamespace(datetime=FixedDateTime, timezone=datetime.timezone,
                                 timedelta=datetime.timedelta)


START = datetime.datetime(2024, 5, 1, 10, 20, 30)
END = datetime.datetime(2024, 5, 1, 10, 20, 31, 1)
WRITTEN = datetime.datetime(2024, 5, 1, 10, 20, 32, 500000)
STAMP = "2024-05-01_10-20-32"


@pytest.fixture
def recorder():
    return ph.install_recorder("/srv/bin/quillmar")


@pytest.fixture
def plugin(monkeypatch, recorder):
    """The loaded module, writing into LOG_DIR, starting the recorder as post-run, on a
    clock that reads START, END and WRITTEN."""
    module = load_plugin()
    monkeypatch.setattr(module, "LOG_DIR", LOG_DIR)
    monkeypatch.setattr(module, "QUILLMAR_BIN", "/srv/bin/quillmar")
    monkeypatch.setattr(module, "datetime", fixed_clock(START, END, WRITTEN))
    return module


def new_callback(module):
    display = Display()
    return module.CallbackModule(display=display), display


def file_text(path):
    with open(path, "rb") as f:
        return f.read().decode("ascii")


def expected_text(playbook, start, end, hosts):
    return json.dumps({"playbook": playbook, "start_time": start, "end_time": end,
                       "total_hosts": len(hosts), "hosts": hosts}, indent=2)


def test_outcomes_per_host_and_the_written_document(plugin, recorder):
    cb, display = new_callback(plugin)
    cb.v2_playbook_on_start(types.SimpleNamespace(_file_name="playbooks/site.yml"))
    # fails, then succeeds: stays failed
    cb.v2_runner_on_failed(result("web1", {"msg": "boom", "rc": 2}, "shell"))
    cb.v2_runner_on_ok(result("web1"))
    # unreachable without a msg, then a success
    cb.v2_runner_on_unreachable(result("db"))
    cb.v2_runner_on_skipped(result("db"))
    # fails without rc; rc null and a msg that is a list are copied as they are
    cb.v2_runner_on_failed(result("Zeta", {"stdout": "o", "stderr": "e"}), ignore_errors=True)
    cb.v2_runner_on_failed(result("éclair", {"msg": ["a", 1], "rc": None, "stdout": None}))
    # events of a host that is not in the statistics are dropped
    cb.v2_runner_on_failed(result("ghost", {"msg": "gone"}))
    cb.v2_playbook_on_stats(Stats({
        "web1": {"ok": 1, "failures": 1, "rescued": 4, "ignored": 5},
        "db": {"unreachable": 1, "skipped": 1},
        "Zeta": {"failures": 1},
        "éclair": {},
        "quiet": {"ok": 3, "changed": 2},  # in the statistics without events
    }))

    path = os.path.join(LOG_DIR, f"site.yml_{STAMP}.json")
    assert os.listdir(LOG_DIR) == [os.path.basename(path)]
    # code-point order: upper case before lower case, é after both
    assert file_text(path) == expected_text("site.yml", "2024-05-01T10:20:30",
                                            "2024-05-01T10:20:31.000001", {
        "Zeta": host("failed", error("", "o", "e", -1, "command"), failures=1),
        "db": host("unreachable", error("Host unreachable", module="connection"),
                   unreachable=1, skipped=1),
        "quiet": host("success", ok=3, changed=2),
        "web1": host("failed", error("boom", rc=2, module="shell"), ok=1, failures=1),
        "éclair": host("failed", {"msg": ["a", 1], "stdout": None, "stderr": "", "rc": None,
                                  "module": "command"}),
    })
    assert display.shown == [("display", f"[quillmar] Run logged → {path}")]
    assert recorder.starts(1) == [["/srv/bin/quillmar", "/dev/null", "/dev/null",
                                         "post-run"]]


def test_a_run_without_playbook_start_is_unknown(plugin):
    cb, display = new_callback(plugin)
    plugin.datetime = fixed_clock(END, WRITTEN)
    cb.v2_runner_on_ok(result("web1"))
    cb.v2_playbook_on_stats(Stats({"web1": {"ok": 1}}))

    path = os.path.join(LOG_DIR, f"unknown_{STAMP}.json")
    assert file_text(path) == expected_text(None, None, "2024-05-01T10:20:31.000001",
                                            {"web1": host("success", ok=1)})
    assert display.shown == [("display", f"[quillmar] Run logged → {path}")]


def test_a_run_without_hosts(plugin):
    cb, _ = new_callback(plugin)
    cb.v2_playbook_on_start(types.SimpleNamespace(_file_name="site.yml"))
    cb.v2_playbook_on_stats(Stats({}))
    text = file_text(os.path.join(LOG_DIR, f"site.yml_{STAMP}.json"))
    assert text.endswith('"total_hosts": 0,\n  "hosts": {}\n}')


@pytest.mark.parametrize("file_name, safe", [
    ("déploy web.yml", "déploy_web.yml"),
    ("/srv/plays/a+b:(c)\t.yml", "a_b__c__.yml"),
    ("½Ⅻ_x-y.YML", "½Ⅻ_x-y.YML"),
    ("cafe\u0301.yml", "cafe_.yml"),
    ("日本語.yaml", "日本語.yaml"),
    ("plays/", "unknown"),
])
def test_file_name_keeps_letters_digits_and_marks(plugin, file_name, safe):
    cb, _ = new_callback(plugin)
    cb.v2_playbook_on_start(types.SimpleNamespace(_file_name=file_name))
    cb.v2_playbook_on_stats(Stats({}))
    assert os.listdir(LOG_DIR) == [f"{safe}_{STAMP}.json"]
    doc = json.loads(file_text(os.path.join(LOG_DIR, f"{safe}_{STAMP}.json")))
    assert doc["playbook"] == os.path.basename(file_name)


def _seconds_from(first, count):
    return [f"{first + datetime.timedelta(seconds=i):%Y-%m-%d_%H-%M-%S}" for i in range(count)]


def _draws(*suffixes):
    """A stand-in for os.urandom that gives the hidden temporary file random bytes as always,
    and a name's suffix the given hexadecimal texts in turn (the last one from then on)."""
    real = os.urandom
    queue = list(suffixes)

    def urandom(n):
        if n != 8:
            return real(n)
        return bytes.fromhex(queue.pop(0) if len(queue) > 1 else queue[0])

    return urandom


PLAIN = f"site.yml_{STAMP}.json"
SUFFIXED = re.compile(re.escape(f"site.yml_{STAMP}_") + r"[0-9a-f]{16}\.json")


@pytest.mark.parametrize("taken, draws, lands", [
    # Nothing taken: the playbook and the second, as always.
    ([], None, PLAIN),
    # The plain name taken (a run of the same playbook in the same second): the same second
    # with a random part, never a later second's name.
    ([PLAIN], None, SUFFIXED),
    # The names of the next two hours taken ahead of time by another user.
    ([f"site.yml_{s}.json" for s in _seconds_from(WRITTEN, 7200)], None, SUFFIXED),
    # A random name that happens to be taken: another is drawn.
    ([PLAIN, f"site.yml_{STAMP}_00000000000000aa.json"],
     ("00000000000000aa", "00000000000000bb"), f"site.yml_{STAMP}_00000000000000bb.json"),
    # Every try taken: a warning, nothing replaced, nothing left behind.
    ([PLAIN, f"site.yml_{STAMP}_00000000000000aa.json"], ("00000000000000aa",), None),
], ids=["free", "same second", "next two hours", "random taken", "all taken"])
def test_a_taken_name_is_never_replaced_and_the_run_still_gets_one(
        plugin, recorder, monkeypatch, taken, draws, lands):
    os.makedirs(LOG_DIR)
    for n in taken:
        with open(os.path.join(LOG_DIR, n), "w") as f:
            f.write(n)
    if draws:
        monkeypatch.setattr(os, "urandom", _draws(*draws))
    cb, display = new_callback(plugin)
    cb.v2_playbook_on_start(types.SimpleNamespace(_file_name="site.yml"))
    cb.v2_playbook_on_stats(Stats({"web1": {}}))

    for n in taken:
        assert file_text(os.path.join(LOG_DIR, n)) == n
    new = sorted(set(os.listdir(LOG_DIR)) - set(taken))  # no temporary file left either
    if lands is None:
        assert new == []
        [(kind, text)] = display.shown
        assert kind == "warning"
        assert text.startswith("[quillmar] Failed to write log: [Errno 17] File exists")
    else:
        [name] = new
        assert name == lands if isinstance(lands, str) else lands.fullmatch(name), name
        path = os.path.join(LOG_DIR, name)
        assert json.loads(file_text(path))["hosts"] == {"web1": host("success")}
        assert display.shown == [("display", f"[quillmar] Run logged → {path}")]
        if name != PLAIN:
            # By name, it stands between the plain names of its second and of the next.
            assert PLAIN < name < f"site.yml_{_seconds_from(WRITTEN, 2)[1]}.json"
    assert len(recorder.starts(1)) == 1


@pytest.mark.parametrize("umask", [0o022, 0o002, 0o077])
def test_run_log_and_directory_get_the_default_modes(plugin, monkeypatch, umask):
    monkeypatch.setattr(plugin, "LOG_DIR", LOG_DIR + "/nested/deeper")
    old = os.umask(umask)
    try:
        cb, _ = new_callback(plugin)
        cb.v2_playbook_on_start(types.SimpleNamespace(_file_name="site.yml"))
        cb.v2_playbook_on_stats(Stats({}))
    finally:
        os.umask(old)
    path = os.path.join(LOG_DIR, "nested/deeper", f"site.yml_{STAMP}.json")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o666 & ~umask
    for d in (LOG_DIR, LOG_DIR + "/nested", LOG_DIR + "/nested/deeper"):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o777 & ~umask


@pytest.mark.parametrize("log_dir, res, message", [
    # a value that the JSON writer cannot encode: nothing may be left behind
    (LOG_DIR, {"msg": b"bytes"}, "Object of type bytes is not JSON serializable"),
    ("", {}, "[Errno 2] No such file or directory: ''"),
    (5, {}, None),
    (None, {}, None),
])
def test_a_failed_write_warns_leaves_nothing_and_still_starts_post_run(
        plugin, recorder, monkeypatch, log_dir, res, message):
    monkeypatch.setattr(plugin, "LOG_DIR", log_dir)
    cb, display = new_callback(plugin)
    cb.v2_playbook_on_start(types.SimpleNamespace(_file_name="site.yml"))
    cb.v2_runner_on_failed(result("web1", res))
    cb.v2_playbook_on_stats(Stats({"web1": {"failures": 1}}))

    [(kind, text)] = display.shown
    assert kind == "warning"
    assert text.startswith("[quillmar] Failed to write log: ")
    if message:
        assert text == "[quillmar] Failed to write log: " + message
    assert ph.run_logs(LOG_DIR) == []
    assert len(recorder.starts(1)) == 1


def test_post_run_start_failure_warns(plugin, monkeypatch):
    ph.install_recorder("/srv/bin/not-executable")
    os.chmod("/srv/bin/not-executable", 0o644)
    for binary, message in [
        ("/srv/bin/not-executable", "[Errno 13] Permission denied: '/srv/bin/not-executable'"),
        ("/srv/bin/missing", "[Errno 2] No such file or directory: '/srv/bin/missing'"),
    ]:
        monkeypatch.setattr(plugin, "QUILLMAR_BIN", binary)
        monkeypatch.setattr(plugin, "datetime", fixed_clock(START, END, WRITTEN))
        cb, display = new_callback(plugin)
        cb.v2_playbook_on_start(types.SimpleNamespace(_file_name=binary + ".yml"))
        cb.v2_playbook_on_stats(Stats({}))
        assert [kind for kind, _ in display.shown] == ["display", "warning"]
        assert display.shown[1][1] == "[quillmar] post-run trigger failed: " + message


def test_no_executable_warns_after_the_run_log(plugin, monkeypatch):
    monkeypatch.setattr(plugin, "QUILLMAR_BIN", None)
    cb, display = new_callback(plugin)
    cb.v2_playbook_on_start(types.SimpleNamespace(_file_name="site.yml"))
    cb.v2_playbook_on_stats(Stats({}))
    assert display.shown == [
        ("display", f"[quillmar] Run logged → {LOG_DIR}/site.yml_{STAMP}.json"),
        ("warning", "[quillmar] binary not found — skipping post-run (Loki push)"),
    ]


def test_a_new_playbook_start_forgets_earlier_outcomes(plugin):
    plugin.datetime = fixed_clock(START, START, END, WRITTEN)
    cb, _ = new_callback(plugin)
    cb.v2_playbook_on_start(types.SimpleNamespace(_file_name="first.yml"))
    cb.v2_runner_on_failed(result("web1", {"msg": "early"}))
    cb.v2_playbook_on_start(types.SimpleNamespace(_file_name="second.yml"))
    cb.v2_playbook_on_stats(Stats({"web1": {"failures": 1}}))
    assert file_text(os.path.join(LOG_DIR, f"second.yml_{STAMP}.json")) == expected_text(
        "second.yml", "2024-05-01T10:20:30", "2024-05-01T10:20:31.000001",
        {"web1": host("success", failures=1)})


@pytest.mark.parametrize("config, want", [
    (None, {"log_dir": "/var/log/quillmar", "retention_days": 3}),
    ('{"log_dir": "/srv/runs", "loki_endpoint": "x"}',
     {"log_dir": "/srv/runs", "retention_days": 3, "loki_endpoint": "x"}),
    ('{"log_dir": 5, "retention_days": "7"}', {"log_dir": 5, "retention_days": "7"}),
    ("log_dir = /srv/runs\nretention_days = 5\n", {"log_dir": "/srv/runs", "retention_days": 3}),
    ('[["log_dir", "/srv/runs"]]', {"log_dir": "/var/log/quillmar", "retention_days": 3}),
    ("null", {"log_dir": "/var/log/quillmar", "retention_days": 3}),
    ('{"log_dir": "/srv/runs"', {"log_dir": "/var/log/quillmar", "retention_days": 3}),
])
def test_configuration_json_members_or_key_value_log_dir_over_defaults(sandbox, config, want):
    if config is not None:
        sandbox.write("/etc/quillmar/quillmar.conf", config)
    module = load_plugin()
    assert module._CFG == want
    assert module.LOG_DIR == want["log_dir"]


LONGEST = 65535  # bytes of the longest line that quillmar reads, before its line feed


@pytest.mark.parametrize("config, want", [
    ("log_dir = /srv/runs", "/srv/runs"),
    ("[defaults]\r\nlog_dir=/srv/runs\r\n", "/srv/runs"),
    ("log_dir = /srv/a\nlog_dir = /srv/b\n", "/srv/b"),
    ("log_dir = /srv/a\nlog_dir =\n", "/var/log/quillmar"),
    ("LOG_DIR = /srv/a\nlog_dir_x = /srv/b\n", "/var/log/quillmar"),
    ("  # log_dir = /srv/a\n#log_dir = /srv/b\n", "/var/log/quillmar"),
    ('log_dir = "/srv/a b" # = c', '"/srv/a b" # = c'),
    # quillmar's white space: U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
    # U+202F, U+205F, U+3000 and the ASCII ones, at the ends of key and value...
    ("\u3000log_dir\u2000=\u00a0/srv/wide\u200a\u205f\u202f\u1680\u0085\u2028\u2029\x0b",
     "/srv/wide"),
    # ... but not U+001C to U+001F (which Python's strip() removes), U+200B, U+1FFF or a
    # byte-order mark.
    ("log_dir = \x1c/srv/x\x1f", "\x1c/srv/x\x1f"),
    ("log_dir =\u200b/srv/z\u1fff", "\u200b/srv/z\u1fff"),
    ("log_dir\x1f = /srv/x", "/var/log/quillmar"),
    # The form follows the first character after trimming: a byte-order mark before "{"
    # makes it the key = value form.
    ('\ufeff{"log_dir": "/srv/json"}', "/var/log/quillmar"),
    ('\u3000\n{"log_dir": "/srv/json"}', "/var/log/quillmar"),  # not valid JSON then
    (' \n{"log_dir": "/srv/json"}\n', "/srv/json"),
    # An over-long line ends the reading where quillmar's ends.
    ("log_dir = /srv/a\n#" + "x" * (LONGEST - 1) + "\nlog_dir = /srv/b\n", "/srv/b"),
    ("log_dir = /srv/a\n#" + "x" * LONGEST + "\nlog_dir = /srv/b\n", "/srv/a"),
    ("log_dir = /srv/a\n#" + "x" * (LONGEST - 2) + "\r\nlog_dir = /srv/b\n", "/srv/b"),
    ("log_dir = /srv/a\n#" + "x" * (LONGEST - 1) + "\r\nlog_dir = /srv/b\n", "/srv/a"),
])
def test_log_dir_of_the_key_value_form_by_quillmars_rules(sandbox, config, want):
    sandbox.write("/etc/quillmar/quillmar.conf", config)
    module = load_plugin()
    assert module.LOG_DIR == want
