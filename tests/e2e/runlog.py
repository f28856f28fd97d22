"""Members of run-log documents as the callback plugin writes them, shared by the tests that
lay out, read or push run logs."""


def host(status, error=None, ok=0, failures=0, unreachable=0, changed=0, skipped=0):
    """The run-log member of one host, members in file order."""
    return {
        "status": status,
        "error_output": error,
        "summary": {"ok": ok, "failures": failures, "unreachable": unreachable,
                    "changed": changed, "skipped": skipped},
    }


def error(msg="", stdout="", stderr="", rc=-1, module=""):
    """An error_output member, members in file order."""
    return {"msg": msg, "stdout": stdout, "stderr": stderr, "rc": rc, "module": module}
