# quillmar_callback.py
#
# Ansible callback plugin for quillmar, installed automatically by `quillmar init`.
#
# It captures every playbook run and writes a structured JSON log to
#   /var/log/quillmar/<playbook>_<YYYY-MM-DD_HH-MM-SS>.json
# (or, when that name is taken, <playbook>_<YYYY-MM-DD_HH-MM-SS>_<16 hex digits>.json)
# then starts `quillmar post-run` in the background (log cleanup and Loki push).
#
# You may customise the log format by editing this file where it is installed.
# Run `sudo quillmar reset-callback` at any time to restore the default.

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = '''
    callback: quillmar
    type: notification
    short_description: Quillmar Ansible execution monitor
    description:
      - Writes a structured JSON log file after each playbook run.
      - Captures per-host status (success / failed / unreachable).
      - "Failed hosts include full error output: msg, stdout, stderr, rc, module."
      - Automatically pushes logs to Loki after each run (if configured).
    requirements:
      - quillmar binary installed at /usr/bin/quillmar
'''

# Must stay False. The plugin is enabled through callbacks_enabled in ansible.cfg, and
# Ansible matches that name against the file name (quillmar_callback), not against
# CALLBACK_NAME: with True it skips this notification callback and prints an "unable to
# load" warning. With False it loads from the callback directory all the same (Ansible
# may still print that warning for the name "quillmar").
CALLBACK_NEEDS_ENABLED = False

from ansible.plugins.callback import CallbackBase

import datetime
import json
import os
import re
import shutil
import subprocess


# White space as quillmar trims it (Unicode's White_Space property). Python's strip()
# without arguments would also remove U+001C to U+001F, which quillmar keeps.
_WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680"
                + "".join(chr(c) for c in range(0x2000, 0x200B))
                + "\u2028\u2029\u202f\u205f\u3000")
_MAX_LINE_BYTES = 65535


def _key_value_log_dir(text):
    """log_dir of the key = value form, read as quillmar reads it: a line ends at a line
    feed and is trimmed; empty lines and those starting with "#" are skipped; a setting is
    split at its first "=", key and value trimmed, the key compared exactly; the last
    log_dir line wins. A line of more than 65,535 bytes ends the reading there, as it ends
    quillmar's. None when no line sets it."""
    log_dir = None
    for line in text.split("\n"):
        if len(line.encode("utf-8", "surrogateescape")) > _MAX_LINE_BYTES:
            break
        line = line.strip(_WHITE_SPACE)
        if not line or line.startswith("#"):
            continue
        key, eq, value = line.partition("=")
        if eq and key.strip(_WHITE_SPACE) == "log_dir":
            log_dir = value.strip(_WHITE_SPACE)
    return log_dir


def _load_config():
    """Defaults, overlaid by the configuration file. Its form is chosen as quillmar chooses
    it, by the first character after trimming: "{" is the JSON form, whose members all
    overlay the defaults when the whole file is a valid JSON object; anything else is the
    key = value form, from which log_dir is taken (an empty value keeps the default)."""
    cfg = {"log_dir": "/var/log/quillmar", "retention_days": 3}
    try:
        with open("/etc/quillmar/quillmar.conf", "rb") as f:
            text = f.read().decode("utf-8", "surrogateescape")
    except Exception:
        return cfg  # no file or unreadable: the defaults hold
    trimmed = text.strip(_WHITE_SPACE)
    if trimmed.startswith("{"):
        try:
            data = json.loads(text)
        except Exception:
            return cfg  # not valid JSON: the defaults hold
        if isinstance(data, dict):
            cfg.update(data)
        return cfg
    log_dir = _key_value_log_dir(trimmed)
    if log_dir:
        cfg["log_dir"] = log_dir
    return cfg


def _find_quillmar_bin():
    """The quillmar executable to start after each run, or None."""
    for path in ("/usr/bin/quillmar", "/usr/local/bin/quillmar"):
        if os.path.isfile(path):
            return path
    return shutil.which("quillmar")


_CFG = _load_config()
LOG_DIR = _CFG["log_dir"]
QUILLMAR_BIN = _find_quillmar_bin()
SAFE_FILENAME = re.compile(r"[^\w\-.]")


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "notification"
    CALLBACK_NAME = "quillmar"
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self, display=None, options=None):
        super(CallbackModule, self).__init__(display=display, options=options)
        self._playbook_name = None
        self._start_time = None
        self._host_results = {}

    # ------------------------------------------------------------------
    # Playbook start
    # ------------------------------------------------------------------

    def v2_playbook_on_start(self, playbook):
        self._playbook_name = os.path.basename(playbook._file_name)
        # isoformat() leaves out the fraction when the microseconds are zero.
        self._start_time = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None).isoformat()
        self._host_results = {}

    # ------------------------------------------------------------------
    # Per-host outcomes: a failure or unreachability replaces any earlier
    # entry, a success never replaces one.
    # ------------------------------------------------------------------

    def v2_runner_on_ok(self, result):
        host = result._host.get_name()
        if host not in self._host_results:
            self._host_results[host] = {"status": "success", "error_output": None}

    def v2_runner_on_skipped(self, result):
        self.v2_runner_on_ok(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        # An ignored failure still marks the host failed.
        host = result._host.get_name()
        res = result._result
        self._host_results[host] = {
            "status": "failed",
            "error_output": {
                "msg": res.get("msg", ""),
                "stdout": res.get("stdout", ""),
                "stderr": res.get("stderr", ""),
                "rc": res.get("rc", -1),
                "module": result._task.action,
            },
        }

    def v2_runner_on_unreachable(self, result):
        host = result._host.get_name()
        res = result._result
        self._host_results[host] = {
            "status": "unreachable",
            "error_output": {
                "msg": res.get("msg", "Host unreachable"),
                "stdout": "",
                "stderr": "",
                "rc": -1,
                "module": "connection",
            },
        }

    # ------------------------------------------------------------------
    # End of the run: write the run log, then start post-run
    # ------------------------------------------------------------------

    def v2_playbook_on_stats(self, stats):
        end_time = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None).isoformat()

        # --- Log format ------------------------------------------------------
        # Edit this section to customise what each run log holds;
        # `sudo quillmar reset-callback` restores the default at any time.
        hosts = {}
        for host in sorted(stats.processed.keys()):
            counters = stats.summarize(host)
            entry = self._host_results.get(host, {"status": "success", "error_output": None})
            hosts[host] = {
                "status": entry["status"],
                "error_output": entry["error_output"],
                "summary": {
                    "ok": counters.get("ok", 0),
                    "failures": counters.get("failures", 0),
                    "unreachable": counters.get("unreachable", 0),
                    "changed": counters.get("changed", 0),
                    "skipped": counters.get("skipped", 0),
                },
            }

        payload = {
            "playbook": self._playbook_name,
            "start_time": self._start_time,
            "end_time": end_time,
            "total_hosts": len(hosts),
            "hosts": hosts,
        }
        # --- End of log format ---------------------------------------------

        path = self._write_log(payload)
        if path:
            self._display.display("[quillmar] Run logged → {}".format(path))
        self._trigger_post_run()

    # ------------------------------------------------------------------
    # Internal helpers
    # ------------------------------------------------------------------

    def _write_log(self, payload):
        """Writes the run log and returns its path, or None after a warning.

        The text goes to a hidden temporary file first and is then linked under its
        final name, so no reader ever sees a half-written run log, and an existing run
        log is never replaced. The name is the playbook's and the UTC second's. When it
        is taken (a run of the same playbook in the same second, or a name that another
        user of the shared directory made ahead of time), the run log takes that name
        with 16 random hexadecimal digits before ".json": no other user can guess it,
        so no one can keep a run from being recorded, and the time in the name is still
        the second the run log was written. Later seconds are never tried: their names
        are as easy to take ahead of time, and would only shift the time in the name.
        """
        tries = 60
        tmp = None
        try:
            os.makedirs(LOG_DIR, exist_ok=True)
            base = SAFE_FILENAME.sub("_", self._playbook_name or "unknown")
            stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d_%H-%M-%S")
            text = json.dumps(payload, indent=2)

            # Not ending in .json, so no reader takes it for a run log meanwhile.
            # Created with the default file mode, 0666 less the umask.
            for attempt in range(tries):
                candidate = os.path.join(LOG_DIR, ".{}.tmp-{}".format(base, os.urandom(6).hex()))
                try:
                    fd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                except FileExistsError:
                    if attempt == tries - 1:
                        raise
                    continue
                tmp = candidate
                break
            with open(fd, "w", encoding="utf-8") as f:
                f.write(text)

            for attempt in range(tries):
                if attempt == 0:
                    name = "{}_{}.json".format(base, stamp)
                else:
                    # Drawn for this try alone, after the plain name was found taken.
                    name = "{}_{}_{}.json".format(base, stamp, os.urandom(8).hex())
                path = os.path.join(LOG_DIR, name)
                try:
                    os.link(tmp, path)  # fails instead of replacing an existing file
                except FileExistsError:
                    if attempt == tries - 1:
                        raise
                    continue
                return path
        except Exception as e:
            self._display.warning("[quillmar] Failed to write log: {}".format(e))
            return None
        finally:
            if tmp is not None:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass

    def _trigger_post_run(self):
        if QUILLMAR_BIN is None:
            self._display.warning("[quillmar] binary not found — skipping post-run (Loki push)")
            return
        try:
            # Not waited for: Ansible finishes at once, post-run goes on beside it.
            subprocess.Popen(
                [QUILLMAR_BIN, "post-run"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
        except Exception as e:
            self._display.warning("[quillmar] post-run trigger failed: {}".format(e))
