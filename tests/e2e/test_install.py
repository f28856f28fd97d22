"""scripts/install on a machine without the test packages: it builds and installs only the
executable."""

import glob
import os
import shutil

from conftest import REPO

# What GoogleTest and Google Benchmark put under /usr; removed inside the sandbox's overlay
# so that CMake finds neither.
TEST_PACKAGE_FILES = [
    "/usr/lib/x86_64-linux-gnu/cmake/GTest",
    "/usr/lib/x86_64-linux-gnu/cmake/benchmark",
    "/usr/include/gtest",
    "/usr/include/gmock",
    "/usr/include/benchmark",
    *glob.glob("/usr/lib/x86_64-linux-gnu/libgtest*"),
    *glob.glob("/usr/lib/x86_64-linux-gnu/libgmock*"),
    *glob.glob("/usr/lib/x86_64-linux-gnu/libbenchmark*"),
    "/usr/src/googletest",
]


def _copy_sources(dest):
    """The work tree without builds, benchmark data or version control."""
    def ignore(directory, names):
        skip = {"__pycache__", ".pytest_cache"}
        if directory == str(REPO):
            skip |= {n for n in names if n.startswith("build") or n == ".git"}
        if directory == str(REPO / "bench"):
            skip.add("data")
        return skip & set(names)

    shutil.copytree(REPO, dest, ignore=ignore)


def test_install_needs_no_test_package(sandbox, tmp_path):
    for path in TEST_PACKAGE_FILES:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    os.remove("/usr/bin/quillmar")
    src = tmp_path / "src"
    _copy_sources(src)

    r = sandbox.run(["bash", str(src / "scripts/install")], timeout=900)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    version = sandbox.quillmar("version")
    assert version.returncode == 0
    assert f"installed /usr/bin/quillmar ({version.stdout.decode().strip()})" in r.stdout.decode()
    built = src / "build-release"
    assert (built / "quillmar").is_file()
    assert not (built / "unit_tests").exists()
    assert not (built / "latest_path_bench").exists()
    assert not (src / "build").exists()
