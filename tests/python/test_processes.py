"""quorvel-sim's processes under signals and refused resources, through its
command line and quorvel.run: the exit code, the line that says what
happened, and that no process and no scratch folder is left behind."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

import quorvel

# An RC circuit that runs for minutes at a step of 1 us; --every keeps its
# CSV small. A sweep of four such runs, two at a time.
LONG = """a long run
.param R=1k
V1 a 0 SIN(0 1 50)
R1 a b {R}
C1 b 0 1u
.tran 1u 1000 0 1u
"""
STEPPED = LONG + ".step param R list 1k 2k 3k 4k\n"
SHORT = """a short run
.param R=1k
V1 a 0 SIN(0 1 50)
R1 a b {R}
C1 b 0 1u
.tran 10u 20m 0 10u
.step param R list 1k 2k 3k 4k
"""

# A limit for the waits on quorvel-sim: it guards against a hang and is
# far beyond what a prompt stop takes.
HANG = 30


def netlist(folder: Path, text: str, name="net.cir") -> Path:
    path = folder / name
    path.write_text(text + ".end\n")
    return path


def running(path: Path) -> list:
    """The quorvel-sim processes whose command line names the netlist (or
    anything below the folder `path`)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().split(b"\0")
            status = (entry / "stat").read_text()
        except OSError:
            continue
        if (command[0].endswith(b"quorvel-sim") and any(str(path).encode() in word for word in command)
                and ") Z " not in status):
            found.append(int(entry.name))
    return found


def scratch(tmpdir: Path) -> list:
    return sorted(p.name for p in tmpdir.iterdir() if p.name.startswith(("quorvel-sweep-", "quorvel-sim-",
                                                                            "quorvel-run-")))


def wait_for(condition, what):
    """Waits until condition() holds (the run has got going), up to HANG s."""
    end = time.monotonic() + HANG
    while not condition():
        assert time.monotonic() < end, f"never {what}"
        time.sleep(0.05)


@pytest.fixture
def tmpdir_env(tmp_path):
    """A TMPDIR of the test's own, where quorvel-sim's scratch folders go.
    Whatever a failed test left running is killed afterwards."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    yield folder
    for pid in running(tmp_path):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def start(simulator, path, tmpdir, *extra, env=None):
    environment = {**os.environ, "TMPDIR": str(tmpdir), **(env or {})}
    return subprocess.Popen([simulator, "run", str(path), "--every", "100000", *extra], cwd=path.parent,
                            env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process, path, tmpdir):
    """Waits for quorvel-sim; checks that nothing of it is left; returns its
    exit code and stderr."""
    _, stderr = process.communicate(timeout=HANG)
    assert running(path) == []
    assert scratch(tmpdir) == []
    return process.returncode, stderr


@pytest.mark.parametrize("text, signals, code", [
    (STEPPED, [signal.SIGTERM], 143),
    (STEPPED, [signal.SIGINT], 130),
    # The second signal, during the wind-down, kills the runs outright.
    (STEPPED, [signal.SIGTERM, signal.SIGTERM], 143),
    (LONG, [signal.SIGTERM], 143),
    (LONG, [signal.SIGINT], 130),
    # A grid far finer than the steps: 10^5 rows per accepted step, and
    # 9.9 million in all (within the bound of 10^7), so that the signal
    # comes while rows are written.
    (LONG.replace(".tran 1u 1000 0 1u", ".tran 1u 0.99m 0 10u") + ".options savestep=1e-10\n",
     [signal.SIGTERM], 143),
], ids=["sweep-term", "sweep-int", "sweep-term-twice", "single-term", "single-int", "savestep"])
def test_a_stop_signal_ends_the_run_and_leaves_nothing(simulator, tmp_path, tmpdir_env, text, signals, code):
    path = netlist(tmp_path, text)
    csv = tmp_path / "out.csv"
    process = start(simulator, path, tmpdir_env, "--csv", "/dev/null" if "savestep" in text else str(csv))
    if ".step" in text:  # both runs started
        wait_for(lambda: len(running(path)) == 3, "two runs running")
    else:
        time.sleep(0.2 if "savestep" in text else 1.0)
    for number in signals:
        process.send_signal(number)
    exit_code, stderr = finish(process, path, tmpdir_env)
    assert exit_code == code, stderr
    assert f"signal {code - 128}" in stderr
    if ".step" in text:  # a stopped sweep writes nothing
        assert "no output was written" in stderr
        assert sorted(p.name for p in tmp_path.iterdir()) == ["net.cir", "tmp"]
    elif "savestep" not in text and ".four" not in text:  # the CSV holds the run up to the stop
        rows = csv.read_text().splitlines()
        assert rows[0].startswith("time [s]") and 0 < float(rows[-1].split(",")[0]) < 1000


@pytest.mark.parametrize("forks, jobs", [(0, 1), (1, 2), (2, 4)])
def test_a_refused_fork_stops_the_started_runs(simulator, tmp_path, tmpdir_env, forks, jobs):
    path = netlist(tmp_path, STEPPED)
    process = start(simulator, path, tmpdir_env, "-j", str(jobs), "--csv", str(tmp_path / "out.csv"),
                    env={"QUORVEL_SIM_MAX_FORKS": str(forks)})
    exit_code, stderr = finish(process, path, tmpdir_env)
    assert exit_code == 3, stderr
    assert "cannot start a run: Resource temporarily unavailable" in stderr
    assert not (tmp_path / "out.csv").exists()


def test_runs_that_fill_the_disk_say_so(simulator, tmp_path, tmpdir_env):
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(tmpdir_env)], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError) as error:
        pytest.skip(f"cannot mount a small tmpfs to fill: {error}")
    try:
        # Each run's CSV, a megabyte, outgrows the disk.
        path = netlist(tmp_path, SHORT.replace(".tran 10u 20m 0 10u", ".tran 1u 20m 0 1u"))
        process = subprocess.Popen([simulator, "run", str(path), "-j", "2", "--csv", str(tmp_path / "out.csv")],
                                   env={**os.environ, "TMPDIR": str(tmpdir_env)}, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        stdout, stderr = process.communicate(timeout=HANG)
        assert running(path) == [] and scratch(tmpdir_env) == []
    finally:
        subprocess.run(["umount", str(tmpdir_env)], check=True)
    assert process.returncode == 4, stderr
    assert stdout.count("No space left on device") == 4, stdout


def test_a_timeout_stops_the_run_and_leaves_nothing(tmp_path, tmpdir_env, monkeypatch):
    import tempfile

    monkeypatch.setenv("TMPDIR", str(tmpdir_env))
    monkeypatch.setattr(tempfile, "tempdir", None)
    path = netlist(tmp_path, LONG)
    with pytest.raises(quorvel.SimulationTimeout) as raised:
        quorvel.run(path, timeout=1.0)
    assert raised.value.exit_code == 143 and raised.value.timeout == 1.0
    assert "timeout of 1 s" in str(raised.value)
    # quorvel-sim ran the netlist's copy in the bundle below TMPDIR.
    assert running(tmpdir_env) == [] and scratch(tmpdir_env) == []


def test_a_run_stops_when_the_process_that_started_it_dies(simulator, tmp_path, tmpdir_env):
    # A shell stands for a Dask worker: killed outright, it leaves quorvel-sim
    # to the death signal that --stop-with-parent asks for.
    path = netlist(tmp_path, STEPPED)
    shell = subprocess.Popen(["sh", "-c", f'"{simulator}" run "{path}" --every 100000 --stop-with-parent; :'],
                             env={**os.environ, "TMPDIR": str(tmpdir_env)})
    wait_for(lambda: len(running(path)) == 3, "two runs running")
    shell.kill()
    shell.wait()
    wait_for(lambda: running(path) == [] and scratch(tmpdir_env) == [], "stopped with its parent")


@pytest.fixture
def one_worker(tmpdir_env, monkeypatch):
    """A client of a local cluster of one worker process, which quorvel-sim's
    scratch and bundles under the test's TMPDIR."""
    from dask.distributed import Client, LocalCluster

    monkeypatch.setenv("TMPDIR", str(tmpdir_env))
    cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None)
    client = Client(cluster)
    yield client, cluster
    client.close()
    cluster.close()


def sweep_in_background(client, path, **options):
    import threading

    outcome = {}

    def target():
        try:
            outcome["runs"] = quorvel.sweep(path, {"R": [1000]}, client, progress=False, **options).runs
        except Exception as error:  # the cluster closed under it
            outcome["error"] = error
    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread, outcome


def test_a_run_lost_with_its_worker_is_run_again(one_worker, tmp_path, tmpdir_env):
    client, _ = one_worker
    path = netlist(tmp_path, LONG)
    thread, outcome = sweep_in_background(client, path, timeout=2.0)
    wait_for(lambda: running(tmpdir_env), "a run on the worker")
    first = running(tmpdir_env)
    (worker_pid,) = client.run(os.getpid).values()
    os.kill(worker_pid, signal.SIGKILL)
    # The run dies with its worker, and runs again on the worker that the
    # nanny starts, until its timeout.
    wait_for(lambda: not set(first) & set(running(tmpdir_env)), "the first run stopped with its worker")
    thread.join(HANG)
    assert not thread.is_alive() and "error" not in outcome, outcome
    (error,) = outcome["runs"]["error"]
    assert "timeout of 2 s" in error, error
    assert running(tmpdir_env) == [] and scratch(tmpdir_env) == []


def test_closing_the_cluster_stops_the_runs_in_flight(one_worker, tmp_path, tmpdir_env):
    client, cluster = one_worker
    path = netlist(tmp_path, LONG)
    thread, _ = sweep_in_background(client, path)
    wait_for(lambda: len(running(tmpdir_env)) == 1, "a run on the worker")
    cluster.close()
    wait_for(lambda: running(tmpdir_env) == [] and scratch(tmpdir_env) == [], "the runs stopped")
