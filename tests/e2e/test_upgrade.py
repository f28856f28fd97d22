"""`quillmar upgrade` against a release server on loopback speaking HTTPS, with the real
trust store, the real `sudo` and the installed executable of the sandbox."""

import os
import re
import shutil
import subprocess
import time

import pytest
from conftest import BASE_ENV
from detect_helpers import add_user, as_user, user_env

from upgrade_helpers import (  # noqa: F401  (fixtures)
    ASSET_PATH, ASSET_URL, UPGRADE_USAGE, VERSION_PATH, certificates, head_lines,
    installed_lines, leftovers, parser_report, read, red_line, release, script, serve,
    trial_runs)

CURRENT = "v0.3.1"  # the version of the build under test
NEW = script("quillmar v0.4.0")
INSTALLED = "/usr/bin/quillmar"


def original():
    return read(INSTALLED)


def assert_failed(result, message):
    assert result.returncode == 1
    assert result.stderr.decode() == parser_report(message, UPGRADE_USAGE)
    assert result.stdout.decode().endswith(red_line(message, False))


def downloading(bytes_total):
    """The lines from the download's start to its end, for a body that arrives in one
    chunk and carries a Content-Length."""
    kb = f"{bytes_total // 1024} KB"
    return (f"[quillmar] downloading   : {ASSET_URL}\n"
            f"\r[quillmar] progress      : 100.0% ({kb} / {kb})\n")


@pytest.mark.parametrize("latest", ["v0.3.1", "0.3.1", "v0.3.0", "v0.3.2-beta"])
def test_up_to_date_when_the_release_is_not_newer(sandbox, release, latest):
    release.publish(version=latest, asset=NEW)
    before = original()
    result = sandbox.quillmar("upgrade")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == (head_lines(CURRENT, latest)
                                      + f"[quillmar] already up to date ({CURRENT})\n")
    assert result.stderr == b""
    assert release.paths() == [VERSION_PATH]
    assert original() == before


def test_newer_release_replaces_the_quillmar_on_path(sandbox, release):
    release.publish(version="v0.4.0", asset=NEW)
    os.makedirs("/usr/local/tmp")
    shutil.copy2(INSTALLED, "/usr/local/bin/quillmar")
    before = original()
    # TMPDIR on the destination's file system (the rename path), with a trailing "/".
    result = sandbox.quillmar("upgrade", env={"TMPDIR": "/usr/local/tmp/"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == (
        head_lines(CURRENT, "v0.4.0") + downloading(len(NEW))
        + "[quillmar] verified      : quillmar v0.4.0\n"
        + installed_lines(CURRENT, "v0.4.0", "/usr/local/bin/quillmar"))
    assert result.stderr == b""
    assert release.paths() == [VERSION_PATH, ASSET_PATH]
    assert read("/usr/local/bin/quillmar") == NEW
    assert os.stat("/usr/local/bin/quillmar").st_mode & 0o7777 == 0o755
    assert original() == before
    # Tried once, with `version`, from a file of its own in TMPDIR, which is gone now.
    [(path, args)] = trial_runs()
    assert re.fullmatch(r"/usr/local/tmp/quillmar-new-[A-Za-z0-9]{6}", path), path
    assert args == "version"
    assert leftovers("/usr/local/tmp") == []


def test_without_quillmar_on_path_the_running_executable_is_replaced(sandbox, release):
    release.publish(version="v0.4.0", asset=NEW)
    # TMPDIR unset: the download goes to /tmp, another file system than /usr/bin, so the
    # executable that is running is replaced by a copy.
    result = sandbox.quillmar("upgrade", env={"PATH": "/nonexistent", "TMPDIR": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().endswith(installed_lines(CURRENT, "v0.4.0", INSTALLED))
    assert read(INSTALLED) == NEW
    assert os.stat(INSTALLED).st_mode & 0o7777 == 0o755
    [(path, _)] = trial_runs()
    assert re.fullmatch(r"/tmp/quillmar-new-[A-Za-z0-9]{6}", path), path
    assert leftovers("/tmp") == []
    assert leftovers("/usr/bin") == [] and not [n for n in os.listdir("/usr/bin")
                                               if n.startswith(".quillmar")]


def test_copy_fallback_across_file_systems_writes_a_new_file(sandbox, release):
    release.publish(version="v0.4.0", asset=NEW)
    bindir = "/opt/qbin"
    os.makedirs(bindir)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", bindir], check=True)
    try:
        shutil.copy2(INSTALLED, f"{bindir}/quillmar")
        os.link(f"{bindir}/quillmar", f"{bindir}/old")
        before = read(f"{bindir}/old")
        result = sandbox.quillmar("upgrade", env={"PATH": f"{bindir}:/usr/bin:/bin"})
        assert result.returncode == 0, result.stderr
        assert result.stdout.decode().endswith(
            installed_lines(CURRENT, "v0.4.0", f"{bindir}/quillmar"))
        assert read(f"{bindir}/quillmar") == NEW
        assert os.stat(f"{bindir}/quillmar").st_mode & 0o7777 == 0o755
        # The old file was not written over: its other name still holds it whole.
        assert read(f"{bindir}/old") == before
        assert sorted(os.listdir(bindir)) == ["old", "quillmar"]
        assert leftovers("/tmp") == []
    finally:
        subprocess.run(["umount", "-l", bindir])


def test_download_without_content_length_shows_no_progress(sandbox, release):
    release.publish(version="v0.4.0", asset=NEW)
    release.peer.no_length.add(ASSET_PATH)
    os.makedirs("/usr/local/tmp")
    result = sandbox.quillmar("upgrade", env={"TMPDIR": "/usr/local/tmp"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == (
        head_lines(CURRENT, "v0.4.0") + f"[quillmar] downloading   : {ASSET_URL}\n\n"
        + "[quillmar] verified      : quillmar v0.4.0\n"
        + installed_lines(CURRENT, "v0.4.0", INSTALLED))
    assert read(INSTALLED) == NEW


def test_failing_trial_run_installs_nothing(sandbox, release):
    release.publish(version="v0.4.0", asset=script("broken", status=3))
    before = original()
    result = sandbox.quillmar("upgrade")
    assert_failed(result, "downloaded binary failed verification: exit status 3")
    assert result.stdout.decode().startswith(head_lines(CURRENT, "v0.4.0") + downloading(
        len(script("broken", status=3))) + "\nError: ")
    assert len(trial_runs()) == 1
    assert original() == before
    assert leftovers("/tmp") == []


@pytest.mark.parametrize("path,status,message", [
    (VERSION_PATH, 500, "failed to check latest version: version check returned HTTP 500"),
    (ASSET_PATH, 404, f"download failed: download returned HTTP 404 from {ASSET_URL}"),
    # A partial reply is a failure too, found on the status before any of the body is read.
    (ASSET_PATH, 206, f"download failed: download returned HTTP 206 from {ASSET_URL}"),
])
def test_http_errors(sandbox, release, path, status, message):
    release.publish(version="v0.4.0", asset=NEW)
    release.peer.status[path] = status
    before = original()
    result = sandbox.quillmar("upgrade")
    assert_failed(result, message)
    # A failed request's body is not read: no progress line for it.
    assert "progress" not in result.stdout.decode()
    assert original() == before
    assert trial_runs() == []
    assert leftovers("/tmp") == []


@pytest.mark.parametrize("document,message", [
    ('{"version": "v0.4.0", "released_at": 20261201}',
     "failed to parse version.json: released_at: want a string, got an integer"),
    ('{"version": ""}', "version.json has no version field"),
    ('{"released_at": "2026-12-01"}', "version.json has no version field"),
    ("null", "version.json has no version field"),
    ("<html>moved</html>", "failed to parse version.json: invalid JSON: "),
    pytest.param('{"version": "v0.4.0", "notes": "' + "x" * (1 << 20) + '"}',
                 "failed to parse version.json: the document is larger than 1 MiB\n",
                 id="over-1MiB"),
])
def test_bad_version_document(sandbox, release, document, message):
    release.publish(document=document, asset=NEW)
    result = sandbox.quillmar("upgrade")
    assert result.returncode == 1
    err = result.stderr.decode()
    assert err.startswith(f"Error: failed to check latest version: {message}")
    assert release.paths() == [VERSION_PATH]


def test_version_document_followed_by_a_trickle_does_not_hold_the_check(sandbox, release):
    """The server keeps sending blanks after the document, fast enough for no stall limit to
    end it: the check reads the document's one value and goes on at once."""
    release.publish(version=CURRENT, asset=NEW)
    release.peer.trickle.add(VERSION_PATH)
    started = time.monotonic()
    result = sandbox.quillmar("upgrade", timeout=60)
    took = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == (head_lines(CURRENT, CURRENT)
                                      + f"[quillmar] already up to date ({CURRENT})\n")
    assert took < 10, took


def test_printed_release_text_is_defused_on_a_terminal(sandbox, release):
    release.publish(version="v0.4.0\x1b]0;owned\x07", asset=script("quillmar \x1b[2J v0.4.0"))
    os.makedirs("/usr/local/tmp")
    out, _, status = sandbox.run_pty(["/usr/bin/quillmar", "upgrade"],
                                     env={"TMPDIR": "/usr/local/tmp"})
    assert status == 0
    text = out.decode()
    assert "\x1b]" not in text and "\x1b[2J" not in text
    assert "[quillmar] latest        : v0.4.0\\x1b]0;owned\\x07\r\n" in text or \
        "[quillmar] latest        : v0.4.0\\x1b]0;owned\\x07\n" in text
    assert "verified      : quillmar \\x1b[2J v0.4.0" in text


def test_untrusted_certificate_fails(sandbox, certificates):
    rel = serve(sandbox, certificates, which="untrusted")
    try:
        rel.publish(version="v0.4.0", asset=NEW)
        before = original()
        result = sandbox.quillmar("upgrade")
        assert result.returncode == 1
        err = result.stderr.decode()
        assert err.startswith("Error: failed to check latest version: ")
        assert "certificate" in err
        assert rel.paths() == []
        assert original() == before
    finally:
        rel.peer.stop()


def test_a_stalled_download_fails_after_the_stall_limit(sandbox, release):
    asset = NEW + b"#" * 200000
    release.publish(version="v0.4.0", asset=asset)
    release.peer.stall_after[ASSET_PATH] = 1000
    before = original()
    started = time.monotonic()
    result = sandbox.quillmar("upgrade", timeout=150)
    took = time.monotonic() - started
    assert result.returncode == 1
    err = result.stderr.decode()
    assert err.startswith("Error: download failed: ")
    assert "Operation too slow" in err and "60 seconds" in err, err
    assert 55 < took < 120, took
    # The partial progress line stays without a newline; the red line starts with its own.
    last = (f"\r[quillmar] progress      : {1000 / len(asset) * 100:.1f}% "
            f"(0 KB / {len(asset) // 1024} KB)\nError: download failed")
    assert last in result.stdout.decode()
    assert original() == before
    assert trial_runs() == []
    assert leftovers("/tmp") == []


def test_a_large_download_is_streamed_in_small_memory(sandbox, release):
    """Peak memory of the whole upgrade with a 300 MB executable against one of a few
    kilobytes: the difference must stay far below the download's size."""
    os.makedirs("/usr/local/tmp")
    peaks = {}
    for name, size in (("small", 4096), ("large", 300 * 1024 * 1024)):
        release.publish(version="v0.4.0", asset=NEW)
        with open(release.asset_file(), "r+b") as f:
            f.truncate(size)  # a sparse tail after the script's "exit 0"
        # A sanitizer build holds up to 256 MB of freed memory back for checking; with a
        # small hold only what is still in use counts, as in the plain build.
        result = sandbox.run(["/usr/bin/time", "-f", "maxrss=%M", "/usr/bin/quillmar",
                              "upgrade"], timeout=300, env={
                                  "TMPDIR": "/usr/local/tmp",
                                  "ASAN_OPTIONS": BASE_ENV["ASAN_OPTIONS"]
                                  + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})
        assert result.returncode == 0, result.stderr[-2000:]
        assert os.path.getsize(INSTALLED) == size
        peaks[name] = int(re.search(rb"maxrss=(\d+)", result.stderr).group(1))  # KiB
        assert result.stdout.decode().endswith(installed_lines(CURRENT, "v0.4.0", INSTALLED))
        shutil.copy2(os.environ.get("QUILLMAR_BIN"), INSTALLED)
    assert peaks["large"] - peaks["small"] < 16 * 1024, peaks


def _add_sudoer(sandbox, name):
    """A user whom sudo lets run the tool as root."""
    user = add_user(name)
    sandbox.write(f"/etc/sudoers.d/quillmar-{name}",
                  f"{name} ALL=(root) NOPASSWD: /usr/bin/quillmar\n", mode=0o440)
    return user


def _run_as(sandbox, user, *args, input=None):
    """Runs `args` as `user` in a session of its own, so that sudo finds no terminal to ask on."""
    return sandbox.run(["setsid", "-w", *as_user(user, *args)], input=input,
                       env=user_env(user))


RERUN = "[quillmar] upgrade requires root \u2014 re-running with sudo...\n"


def test_not_root_reruns_under_sudo(sandbox, release):
    release.publish(version="v0.4.0", asset=NEW)
    tester = _add_sudoer(sandbox, "tester")
    result = _run_as(sandbox, tester, "/usr/bin/quillmar", "upgrade", "extra")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    # The notice, then the child's own lines: it runs as root with sudo's search path.
    assert out.startswith(RERUN + head_lines(CURRENT, "v0.4.0"))
    assert out.endswith(installed_lines(CURRENT, "v0.4.0", INSTALLED))
    assert out.count("re-running with sudo") == 1
    assert read(INSTALLED) == NEW
    st = os.stat(INSTALLED)
    assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o755)


def test_not_root_reports_a_failed_sudo_child(sandbox, release):
    release.publish(version="v0.4.0", asset=NEW)
    release.peer.status[VERSION_PATH] = 503
    tester = _add_sudoer(sandbox, "tester")
    before = original()
    result = _run_as(sandbox, tester, "/usr/bin/quillmar", "upgrade")
    child = "failed to check latest version: version check returned HTTP 503"
    mine = "sudo failed: exit status 1"
    assert result.returncode == 1
    out = result.stdout.decode()
    assert out.startswith(RERUN + head_lines(CURRENT, "").split("[quillmar] latest")[0])
    assert out.endswith(red_line(child, False) + red_line(mine, False))
    err = result.stderr.decode()
    assert parser_report(child, UPGRADE_USAGE) in err
    assert err.endswith(parser_report(mine, UPGRADE_USAGE))
    assert original() == before


def test_not_root_without_a_sudoers_rule_fails(sandbox, release):
    release.publish(version="v0.4.0", asset=NEW)
    stranger = add_user("stranger")
    before = original()
    result = _run_as(sandbox, stranger, "/usr/bin/quillmar", "upgrade", input=b"")
    assert result.returncode == 1
    assert result.stdout.decode().startswith(RERUN)
    assert result.stderr.decode().endswith(
        parser_report("sudo failed: exit status 1", UPGRADE_USAGE))
    assert release.paths() == []
    assert original() == before
