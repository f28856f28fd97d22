"""The cleanup schedule: the systemd timer (through a recording systemctl, since systemd is
not PID 1 here) and the root crontab line (through the real crontab)."""

import os
import shutil

import pytest

import setup_blocks_helpers as sh
from setup_blocks_helpers import CRON_JOB, CRON_MARKER, SERVICE, TIMER

INSTALLED = f"\n{CRON_MARKER}\n{CRON_JOB}\n"
NOT_BOOTED = "System has not been booted with systemd as init system (PID 1). Can't operate.\n" \
             "Failed to connect to bus: Host is down\n"


def units_written():
    for path, name in ((SERVICE, "systemd/quillmar-cleanup.service"),
                       (TIMER, "systemd/quillmar-cleanup.timer")):
        with open(path, "rb") as f:
            assert f.read() == sh.asset(name), path
        assert os.stat(path).st_mode & 0o7777 == 0o644, path


def test_systemd_writes_both_units_then_reloads_and_enables(sandbox):
    systemctl = sh.stand_in("systemctl")
    out, err, status = sh.driver(sandbox, "schedule", "1", "1", env=sh.stand_in_env())
    assert (out, err, status) == (b"", "ok\n", 0)
    units_written()
    # Both files are there before systemd is asked to reload.
    assert systemctl.calls_seeing() == [[["daemon-reload"], True, True],
                                 [["enable", "--now", "quillmar-cleanup.timer"], True, True]]
    # Cron is there too, but only the timer is installed.
    assert sh.crontab_text(sandbox) is None


def test_systemd_installation_repeats(sandbox):
    systemctl = sh.stand_in("systemctl")
    sandbox.write(SERVICE, "edited by hand\n", mode=0o600)
    for _ in range(2):
        assert sh.driver(sandbox, "install-systemd", env=sh.stand_in_env())[2] == 0
    with open(SERVICE, "rb") as f:
        assert f.read() == sh.asset("systemd/quillmar-cleanup.service")
    assert os.stat(SERVICE).st_mode & 0o7777 == 0o600  # an existing file keeps its mode
    assert len(systemctl.calls()) == 4


@pytest.mark.parametrize("failing, want_error, want_calls", [
    ("daemon-reload",
     "systemctl daemon-reload: exit status 1 — " + NOT_BOOTED,
     [["daemon-reload"]]),
    ("enable --now quillmar-cleanup.timer",
     "systemctl enable --now quillmar-cleanup.timer: exit status 1 — " + NOT_BOOTED,
     [["daemon-reload"], ["enable", "--now", "quillmar-cleanup.timer"]]),
])
def test_systemctl_failures(sandbox, failing, want_error, want_calls):
    systemctl = sh.stand_in("systemctl", fail=[failing], output=NOT_BOOTED)
    out, err, status = sh.driver(sandbox, "schedule", "1", "1", env=sh.stand_in_env())
    assert (out, status) == (b"", 1)
    # The command's output is carried untrimmed, so the error ends with its line feed.
    assert err == f"error: {want_error}\n"
    assert systemctl.calls() == want_calls
    units_written()  # nothing already done is undone
    assert sh.crontab_text(sandbox) is None  # no fallback to cron


def test_systemd_failures_before_any_command(sandbox):
    # systemctl missing altogether.
    os.remove("/usr/bin/systemctl")
    out, err, status = sh.driver(sandbox, "install-systemd")
    assert (out, status) == (b"", 1)
    assert err == 'error: systemctl daemon-reload: exec: "systemctl": executable file not found ' \
                  'in $PATH — \n'
    units_written()
    # No unit directory: the first write fails and names its file.
    systemctl = sh.stand_in("systemctl")
    os.remove(SERVICE)
    os.remove(TIMER)
    shutil.rmtree("/etc/systemd/system")
    out, err, status = sh.driver(sandbox, "install-systemd", env=sh.stand_in_env())
    assert (out, status) == (b"", 1)
    assert err == f"error: writing {SERVICE}: open {SERVICE}: No such file or directory\n"
    assert systemctl.calls() == []


def test_systemd_removal(sandbox):
    systemctl = sh.stand_in("systemctl", fail=["disable --now quillmar-cleanup.timer", "daemon-reload"],
                           output=NOT_BOOTED)
    assert sh.driver(sandbox, "install-systemd")[2] in (0, 1)
    sandbox.write(SERVICE, "x")
    sandbox.write(TIMER, "x")
    assert sh.driver(sandbox, "remove-systemd", env=sh.stand_in_env()) == (b"", "ok\n", 0)
    assert systemctl.calls_seeing() == [[["disable", "--now", "quillmar-cleanup.timer"], True, True],
                                 [["daemon-reload"], False, False]]
    assert not os.path.exists(SERVICE) and not os.path.exists(TIMER)
    # Without systemctl the files still go, silently; and again with nothing to remove.
    os.remove("/usr/bin/systemctl")
    sandbox.write(SERVICE, "x")
    sandbox.write(TIMER, "x")
    for _ in range(2):
        assert sh.driver(sandbox, "remove-systemd") == (b"", "ok\n", 0)
        assert not os.path.exists(SERVICE) and not os.path.exists(TIMER)


def test_neither_systemd_nor_cron_installs_nothing(sandbox):
    systemctl = sh.stand_in("systemctl")
    assert sh.driver(sandbox, "schedule", "0", "0", env=sh.stand_in_env()) == (b"", "ok\n", 0)
    assert systemctl.calls() == []
    assert not os.path.exists(SERVICE)
    assert sh.crontab_text(sandbox) is None


@pytest.mark.parametrize("existing, want", [
    (None, INSTALLED),
    ("MAILTO=ops\n", "MAILTO=ops\n" + INSTALLED),
])
def test_cron_installation(sandbox, existing, want):
    if existing is not None:
        sh.set_crontab(sandbox, existing)
    os.remove("/usr/bin/systemctl")  # the cron path needs no systemd
    assert sh.driver(sandbox, "schedule", "0", "1") == (b"", "ok\n", 0)
    assert sh.crontab_text(sandbox) == want
    # Again: the marker is there, nothing is added.
    assert sh.driver(sandbox, "install-cron") == (b"", "ok\n", 0)
    assert sh.crontab_text(sandbox) == want


def test_cron_marker_anywhere_counts_as_installed(sandbox):
    own = "5 4 * * * /bin/true  # quillmar log cleanup was here\n"
    sh.set_crontab(sandbox, own)
    assert sh.driver(sandbox, "install-cron") == (b"", "ok\n", 0)
    assert sh.crontab_text(sandbox) == own


def test_cron_install_then_remove_leaves_the_empty_line(sandbox):
    sh.set_crontab(sandbox, "MAILTO=ops\n17 * * * * /usr/local/bin/quillmar-report\n")
    assert sh.driver(sandbox, "install-cron")[2] == 0
    assert sh.driver(sandbox, "remove-cron") == (b"", "ok\n", 0)
    # The user's own line that names the product goes as well.
    assert sh.crontab_text(sandbox) == "MAILTO=ops\n\n"


def test_cron_removal_without_a_crontab_writes_none(sandbox):
    assert sh.driver(sandbox, "remove-cron") == (b"", "ok\n", 0)
    assert sh.crontab_text(sandbox) is None


def test_cron_failures(sandbox):
    # crontab cannot be started at all.
    out, err, status = sh.driver(sandbox, "install-cron", env={"PATH": "/nowhere"})
    assert (out, status) == (b"", 1)
    assert err == 'error: installing cron job: exec: "crontab": executable file not found in ' \
                  '$PATH — \n'
    # crontab refuses the new table: its output, untrimmed, ends the error.
    crontab = sh.stand_in("crontab", fail=["-"], output="crontab: installing new crontab failed\n")
    out, err, status = sh.driver(sandbox, "install-cron", env=sh.stand_in_env())
    assert (out, status) == (b"", 1)
    assert err == "error: installing cron job: exit status 1 — " \
                  "crontab: installing new crontab failed\n\n"
    assert crontab.calls() == [["-l"], ["-"]]
