"""What Ansible reads from ansible.cfg before init, after init and after uninstall: every option
it read before stays as it was, whatever the file's layout (Ansible reads it with Python's
configparser, where an indented line continues the value above it)."""

import ast
import configparser
import os
import random
import re

import pytest

import setup_blocks_helpers as sh
from setup_helpers import ANSIBLE_CFG, Systemctl, active_config, feed

FALLBACK = "/etc/quillmar/callback_plugins"
DUMP_LINE = re.compile(r"^(\w+)\((.*?)\) = (.*)$")

LAYOUTS = [
    ("plain", "[defaults]\nforks = 7\nhost_key_checking = False\n"),
    ("indented options", "[defaults]\n    forks = 7\n    host_key_checking = False\n"),
    ("a list that starts on the next line", "[defaults]\ncallbacks_enabled =\n    junit\n"),
    ("indented, a list over two lines, comments",
     "[defaults]\n  # ours\n  callbacks_enabled = oneline,\n\n      junit ; and junit\n  forks = 7\n"),
    ("options of the DEFAULT section",
     "[DEFAULT]\nstdout_callback = minimal\ncallbacks_enabled = junit\n\n[defaults]\nforks = 7\n"),
    ("text after the header", "[defaults] forks = 3\nhost_key_checking = False\n"),
]


def dump(sandbox):
    """`ansible-config dump --only-changed` as {setting: (origin, value)}."""
    result = sandbox.run(["ansible-config", "dump", "--only-changed"],
                         env={"ANSIBLE_NOCOLOR": "1"}, cwd="/srv")
    assert result.returncode == 0, result.stdout + result.stderr
    settings = {}
    for line in result.stdout.decode().splitlines():
        match = DUMP_LINE.match(line)
        assert match, line
        settings[match[1]] = (match[2], match[3])
    return settings


@pytest.mark.parametrize("name, text", LAYOUTS, ids=[layout[0] for layout in LAYOUTS])
def test_init_and_uninstall_keep_every_option_ansible_read(sandbox, name, text):
    Systemctl()
    sandbox.write(ANSIBLE_CFG, text)
    before = dump(sandbox)

    result = sandbox.quillmar("init", input=b"")
    assert result.returncode == 0, result
    assert active_config()["ansible_cfg_path"] == ANSIBLE_CFG
    old_list = ast.literal_eval(before.get("CALLBACKS_ENABLED", ("", "[]"))[1])
    want = dict(before)
    want["CALLBACKS_ENABLED"] = (ANSIBLE_CFG, str(["quillmar_callback", *old_list]))
    want.setdefault("DEFAULT_STDOUT_CALLBACK", (ANSIBLE_CFG, "default"))
    assert dump(sandbox) == want

    # Each run is logged once, without a warning, and the user's own callbacks still run.
    run = sh.playbook_run(sandbox, env={"JUNIT_OUTPUT_DIR": "/srv/junit"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert "WARNING" not in run.stdout + run.stderr and "ERROR" not in run.stderr, run.stderr
    assert run.stdout.count("[quillmar] Run logged → ") == 1, run.stdout
    assert os.path.isdir("/srv/junit") == ("junit" in old_list)

    result = sandbox.quillmar("uninstall", input=feed("Y"))
    assert result.returncode == 0, result
    # Only the line that sets the standard output callback stays behind, on purpose.
    want = dict(before)
    want.setdefault("DEFAULT_STDOUT_CALLBACK", (ANSIBLE_CFG, "default"))
    assert dump(sandbox) == want


# --- many layouts against configparser as Ansible sets it up -----------------------------

def parsed(text):
    """The file read as Ansible's configuration manager reads it."""
    parser = configparser.ConfigParser(inline_comment_prefixes=(";",))
    parser.read_string(text)
    return parser


def ansible_reads(text):
    """{(section, option): value}; a section's options include those it inherits."""
    parser = parsed(text)
    return {(s, k): parser.get(s, k, raw=True) for s in parser.sections() for k in parser[s]}


def inherited(text):
    """The options of the DEFAULT section, which every section inherits."""
    return dict(parsed(text).defaults())


def layout(rng):
    """A random ansible.cfg: sections in any order, options indented or not, lists going on
    over lines, empty lines and comments in values, inline comments, text after headers."""
    indent = rng.choice(["", "", "  ", "\t", "\u00a0"])
    eol = rng.choice(["\n", "\n", "\r\n"])
    lines = []
    for section in dict.fromkeys(rng.sample(["defaults", "defaults", "DEFAULT", "other"], 2)):
        lines.append(rng.choice(["", " "]) + f"[{section}]" + rng.choice(["", " ; c", " x=1"]))
        for option in rng.sample(["forks", "callbacks_enabled", "stdout_callback",
                                  "callback_plugins", "callback_whitelist"], rng.randint(0, 3)):
            if rng.random() < 0.3:
                lines.append(rng.choice(["", "# note", indent + "; note"]))
            delim = rng.choice([" = ", "=", ": "])
            if option in ("callbacks_enabled", "callback_whitelist"):
                lines.append(indent + option + delim + rng.choice(["", "junit", "a, b,", " ; c"]))
                for _ in range(rng.randint(0, 2)):
                    lines.append(rng.choice(["", indent + "    timer, junit,", indent + "  x"]))
            else:
                lines.append(indent + option + delim + rng.choice(["", "/opt/cb", "yaml"]))
                if rng.random() < 0.2:
                    lines.append(indent + "   more")
    return eol.join(lines) + rng.choice(["", eol])


def callbacks(settings):
    value = settings.get(("defaults", "callbacks_enabled"),
                         settings.get(("defaults", "callback_whitelist")))
    return None if value is None else [item.strip() for item in value.split(",")]


def test_many_layouts_read_the_same_but_for_the_tool(sandbox):
    rng = random.Random(14)
    path = "/srv/ansible.cfg"
    checked = 0
    while checked < 300:
        text = layout(rng)
        try:
            before = ansible_reads(text)
        except configparser.Error:
            continue  # Ansible refuses it already
        checked += 1
        fallback = rng.random() < 0.3
        callback_dir = FALLBACK if fallback else "/usr/share/ansible/plugins/callback"
        sandbox.write(path, text)
        assert sh.driver(sandbox, "patch", path, callback_dir)[2] == 0
        with open(path, newline="") as f:
            patched = f.read()
        assert sh.driver(sandbox, "unpatch", path)[2] == 0
        with open(path, newline="") as f:
            unpatched = f.read()
        context = f"{text!r}\npatched: {patched!r}\nunpatched: {unpatched!r}"

        after = ansible_reads(patched)
        lists = ("callbacks_enabled", "callback_whitelist", "callback_plugins")
        new_section = not any(section == "defaults" for section, _ in before)
        for key, value in after.items():
            if key in before and key[1] not in lists:
                assert value == before[key], context
            elif key not in before and not new_section:
                assert key[0] == "defaults" and key[1] in (*lists, "stdout_callback"), context
        assert callbacks(after) == ["quillmar_callback", *(callbacks(before) or [])], context
        assert after.get(("defaults", "stdout_callback")) == before.get(
            ("defaults", "stdout_callback"), "default"), context
        if fallback:
            old = before.get(("defaults", "callback_plugins"))
            assert after[("defaults", "callback_plugins")] == FALLBACK + (
                "" if old is None else ":" + old), context

        # The line that sets the standard output callback stays, and so does a [defaults]
        # header that the patch added, which inherits what a DEFAULT section holds.
        want = dict(before)
        if new_section:
            want.update({("defaults", k): v for k, v in inherited(text).items()})
            want[("defaults", "stdout_callback")] = "default"
        want.setdefault(("defaults", "stdout_callback"), "default")
        assert ansible_reads(unpatched) == want, context
