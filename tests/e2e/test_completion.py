"""Shell completion through the installed executable: the bash script is sourced in a real
bash and asked for candidates; the other scripts are checked for being produced."""

import pytest

from cli_helpers import VISIBLE_COMMANDS

SHELLS = ["bash", "zsh", "fish", "powershell"]

# Sources the script, finds the function it registered for quillmar, and runs it on the
# words given as arguments (the last one is being completed), as bash would on Tab.
DRIVER = r"""
source "$1"; shift
compspec=$(complete -p quillmar) || exit 3
fn=${compspec#*-F }; fn=${fn%% *}
COMP_WORDS=(quillmar "$@")
COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$fn" quillmar "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


def complete(sandbox, words, no_descriptions=False, comp_type="9"):
    args = ["completion", "bash"] + (["--no-descriptions"] if no_descriptions else [])
    script = sandbox.quillmar(*args)
    assert script.returncode == 0 and script.stderr == b""
    sandbox.write("/root/quillmar.bash", script.stdout)
    sandbox.write("/root/driver.bash", DRIVER)
    result = sandbox.run(["bash", "/root/driver.bash", "/root/quillmar.bash", *words],
                         env={"COMP_TYPE": comp_type})
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    return [line for line in result.stdout.decode().split("\n") if line]


def test_bash_script_is_valid_bash(sandbox):
    for extra in ([], ["--no-descriptions"]):
        sandbox.write("/root/quillmar.bash", sandbox.quillmar("completion", "bash", *extra).stdout)
        result = sandbox.run(["bash", "-n", "/root/quillmar.bash"])
        assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("words, want", [
    (["li"], ["list"]),
    ([""], [name for name, _ in VISIBLE_COMMANDS]),
    (["po"], []),  # post-run is hidden
    (["p"], ["push"]),
    (["completion", ""], ["bash", "fish", "powershell", "zsh"]),
    (["help", "re"], ["reset-callback"]),
    (["show", "--h"], ["--help"]),
    (["completion", "zsh", "--no"], ["--no-descriptions"]),
    (["list", ""], []),
])
def test_bash_completes_commands_and_flags(sandbox, words, want):
    assert complete(sandbox, words) == want
    assert complete(sandbox, words, no_descriptions=True) == want


def test_post_run_and_the_candidate_command_are_never_offered(sandbox):
    for prefix in ["", "p", "po", "post", "_", "__"]:
        offered = complete(sandbox, [prefix])
        assert "post-run" not in offered and not any(o.startswith("__") for o in offered)


def test_bash_lists_descriptions_only_when_showing_several_candidates(sandbox):
    listed = complete(sandbox, ["l"], comp_type="63")
    assert listed == ["list        (List all recorded playbook runs (newest first))",
                      "loki-setup  (Install Loki, create datasource and import dashboard "
                      "into Grafana)"]
    assert complete(sandbox, ["l"], no_descriptions=True, comp_type="63") == ["list",
                                                                              "loki-setup"]
    assert complete(sandbox, ["li"], comp_type="63") == ["list"]


@pytest.mark.parametrize("shell", SHELLS)
def test_every_shell_gets_a_script_naming_the_executable(sandbox, shell):
    with_desc = sandbox.quillmar("completion", shell)
    without = sandbox.quillmar("completion", shell, "--no-descriptions")
    for result in (with_desc, without):
        assert result.returncode == 0
        assert result.stderr == b""
        assert b"quillmar" in result.stdout and b"__complete" in result.stdout
    assert with_desc.stdout != without.stdout


@pytest.mark.parametrize("shell", SHELLS)
def test_shell_commands_take_no_arguments(sandbox, shell):
    result = sandbox.quillmar("completion", shell, "extra")
    message = f'unknown command "extra" for "quillmar completion {shell}"'
    assert result.stderr.decode().startswith(f"Error: {message}\nUsage:\n")
    assert result.stdout.decode() == f"\nError: {message}\n"
    assert result.returncode == 1
