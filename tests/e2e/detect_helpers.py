"""Layouts of a control node for the detection tests, the test-only `detect_probe` driver
that prints what the detectors found as one JSON object, and the node's users: made with
useradd, the command line that runs a program as one of them (every test's), and the run of
a program as one of them with the variables of that user's login."""

import json
import os
import pwd
import shutil
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The real Ansible that Debian's ansible-core installs.
DEBIAN_MODULE = "/usr/lib/python3/dist-packages/ansible"
DEBIAN_CALLBACK = DEBIAN_MODULE + "/plugins/callback"
# A copy of the driver that every user may run (the build tree may not be readable to them).
PROBE = "/usr/local/libexec/quillmar-detect-probe"


def install_probe():
    binary = os.environ.get("QUILLMAR_BIN", os.path.join(REPO, "build", "quillmar"))
    source = os.path.join(os.path.dirname(binary), "detect_probe")
    os.makedirs(os.path.dirname(PROBE), exist_ok=True)
    shutil.copyfile(source, PROBE)
    os.chmod(PROBE, 0o755)


def probe(sandbox, *args, env=None, cwd="/root", limit_ms=None, user=None):
    """Runs the driver (as root, or as the user named `user`) and returns its JSON object."""
    command = [PROBE]
    if limit_ms is not None:
        command += ["--limit-ms", str(limit_ms)]
    command += list(args)
    if user is not None:
        command = as_user(pwd.getpwnam(user), *command)
    result = sandbox.run(command, env=env, cwd=cwd)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b"", result.stderr.decode()
    return json.loads(result.stdout)


def add_user(name, home=None, groups=None, own_group=True):
    """Creates a user with its home directory; returns its database entry. Its primary group
    is a group of its own, or without `own_group` the group that users of the node share
    (`useradd -N`: "users")."""
    command = ["useradd", "--create-home", "--shell", "/bin/sh"]
    if not own_group:
        command.append("--no-user-group")
    if home is not None:
        command += ["--home-dir", home]
    if groups:
        command += ["--groups", ",".join(groups)]
    subprocess.run(command + [name], check=True, capture_output=True)
    return pwd.getpwnam(name)


def as_user(user, *args, init_groups=True, effective_root=False):
    """A command line that runs `args` with the real ids of `user` (a database entry), and
    with its effective ids too unless `effective_root` keeps those at root (as a set-user-ID
    program runs). Its supplementary groups are those the group database lists it in, or
    none at all without `init_groups`."""
    uid, gid = user.pw_uid, user.pw_gid
    if effective_root:
        ids = [f"--ruid={uid}", "--euid=0", f"--rgid={gid}", "--egid=0"]
    else:
        ids = [f"--reuid={uid}", f"--regid={gid}"]
    groups = "--init-groups" if init_groups else "--clear-groups"
    return ["setpriv", *ids, groups, "--", *args]


def user_env(user):
    """The variables a login of `user` (a database entry) would have set for it."""
    return {"HOME": user.pw_dir, "USER": user.pw_name}


def run_as(sandbox, user, *args, env=None, **kwargs):
    """Runs `args` as `user` (through as_user) with the variables of that user's login, and
    `env` beside them; the other keywords go to sandbox.run."""
    return sandbox.run(as_user(user, *args), env={**user_env(user), **(env or {})}, **kwargs)


def chown_tree(path, top, user):
    """Gives `path` and every directory between `top` and it to `user` (a name)."""
    entry = pwd.getpwnam(user)
    current = path
    while True:
        os.lchown(current, entry.pw_uid, entry.pw_gid)
        if current == top or current == "/":
            break
        current = os.path.dirname(current)


def write_script(sandbox, path, body, owner=None, mode=0o755):
    """Writes a /bin/sh script; with `owner`, the script and the directories up to the
    owner's home belong to that user, as a per-user install would."""
    sandbox.write(path, "#!/bin/sh\n" + body, mode=mode)
    if owner is not None:
        chown_tree(path, pwd.getpwnam(owner).pw_dir, owner)


def fake_ansible(sandbox, path, output, status=0, owner=None):
    """A stand-in `ansible` that prints `output` for any arguments and ends with `status`."""
    write_script(sandbox, path, f"cat <<'QUILLMAR_EOF'\n{output}QUILLMAR_EOF\nexit {status}\n",
                 owner=owner)


def version_output(version_line="ansible [core 2.14.18]", config="None",
                   module=DEBIAN_MODULE, python="/usr/bin/python3"):
    """Version output laid out as ansible-core 2.14 prints it."""
    return (f"{version_line}\n"
            f"  config file = {config}\n"
            "  configured module search path = ['/root/.ansible/plugins/modules', "
            "'/usr/share/ansible/plugins/modules']\n"
            f"  ansible python module location = {module}\n"
            "  ansible collection location = /root/.ansible/collections:"
            "/usr/share/ansible/collections\n"
            "  executable location = /usr/bin/ansible\n"
            f"  python version = 3.11.2 (main, Apr 28 2025, 14:11:48) [GCC 12.2.0] ({python})\n"
            "  jinja version = 3.1.2\n"
            "  libyaml = True\n")


def remove(*paths):
    """Removes files, links or trees (inside the sandbox's overlays)."""
    for path in paths:
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)


def remove_debian_ansible():
    """Takes Debian's Ansible off the node: its executables and its package."""
    remove("/usr/bin/ansible", "/usr/bin/ansible-config", DEBIAN_MODULE)
