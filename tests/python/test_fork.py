"""Collections across fork: an application server that forks its workers from a process with a collection loaded.

Every case runs in a process of its own (the matcher and its store belong to the process), started as a script
naming one of the scenarios at the end of the file. Children report what was acknowledged to them in files; the
test then reads the store from a fresh process. Waits are bounded and wait for states: a child that never returns
fails its case instead of holding it up.
"""
import fcntl
import json
import os
import pathlib
import socket
import sqlite3
import subprocess
import sys
import termios
import threading
import time
import uuid

import pytest

from conftest import UNDER_ASAN, load, make_sdk, postgres_server, run_scenario

KEY = "fork test key"
CHILD_WAIT = 60  # seconds a child may take for its calls, a server's return included


def target_of(store, tmp_path):
    return str(tmp_path / "faces.db") if store == "sqlite" else postgres_server() if store == "postgres" else ""


# ---------------------------------------------------------------------------------------------------------------
# Forked children writing through the parent's SDK while the parent connects again, ends, or leaves at once beside
# another reader of the file.

@pytest.mark.parametrize("parent", ["reconnects", "exits", "os_exit_beside_reader"])
@pytest.mark.parametrize("key", ["", KEY], ids=["plain", "encrypted"])
@pytest.mark.parametrize("store", ["sqlite", "postgres"])
def test_forked_children_keep_every_acknowledged_write(prints_file, tmp_path, store, key, parent):
    target = target_of(store, tmp_path)
    collection = "forked_" + uuid.uuid4().hex[:12]
    # The scenario's output closes once its children have exited too: they hold it open.
    run_scenario(__file__, "children_write", prints_file, store, target, collection, key or "-", parent, tmp_path)
    reports = [json.loads(p.read_text()) for p in sorted(tmp_path.glob("report_*.json"))]
    assert len(reports) == 3  # the parent's and two children's
    enrolled = {u for report in reports for u in report["enrolled"]}
    removed = {u for report in reports for u in report["removed"]}
    assert all(report["enrolled"] for report in reports)
    assert removed and removed <= enrolled
    if store == "sqlite":
        database = sqlite3.connect(target)
        try:
            assert database.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        finally:
            database.close()
    stored = json.loads(run_scenario(__file__, "stored", store, target, collection, key or "-"))
    assert enrolled - removed <= set(stored), "acknowledged enrolments lost"
    assert not removed & set(stored), "acknowledged removals undone"


def open_sdk(store, target, key):
    import qvsdk

    dbms = {"sqlite": qvsdk.SQLITE, "postgres": qvsdk.POSTGRESQL, "memory": qvsdk.NONE}[store]
    sdk = make_sdk(dbms, qvsdk.LITE, key="" if key == "-" else key)
    if store != "memory":
        assert sdk.create_database_connection(target) == qvsdk.NO_ERROR
    return sdk


def load_prints(file):
    import qvsdk

    prints = []
    for _, text in sorted(json.loads(pathlib.Path(file).read_text()).items()):
        code, faceprint = qvsdk.SDK.json_to_faceprint(text)
        assert code == qvsdk.NO_ERROR
        prints.append(faceprint)
    return prints


def write_and_remove(sdk, prints, who, count):
    """Enrols `count` records as `who` and removes every fourth one again; what was acknowledged."""
    import qvsdk

    enrolled, removed = [], []
    for i in range(count):
        try:
            code, uid = sdk.enroll_faceprint(prints[i % len(prints)], who)
        except RuntimeError as error:
            print(who, "enrolment failed:", error, flush=True)
            continue
        if code != qvsdk.NO_ERROR:
            print(who, "enrolment failed:", code, flush=True)
            continue
        enrolled.append(uid)
        if i % 4 == 3 and len(enrolled) > 1 and sdk.remove_by_UUID(enrolled[-2]) == qvsdk.NO_ERROR:
            removed.append(enrolled[-2])
    return {"enrolled": enrolled, "removed": removed}


def scenario_children_write(prints_file, store, target, collection, key, parent, folder):
    import qvsdk

    folder = pathlib.Path(folder)
    prints = load_prints(prints_file)
    sdk = open_sdk(store, target, key)
    assert sdk.create_load_collection(collection) == qvsdk.NO_ERROR
    before = write_and_remove(sdk, prints, "parent", 4)
    if parent == "os_exit_beside_reader" and store == "sqlite":
        # Another process reading the file all along, as an operator's sqlite3 shell counting rows would.
        reader = subprocess.Popen([sys.executable, __file__, "count_rows", target, collection, folder],
                                  stdout=subprocess.DEVNULL)
    sys.stdout.flush()
    children = []
    parent_pid = os.getpid()  # read here: the parent may have ended before a child first looks
    for n in range(2):
        pid = os.fork()
        if pid == 0:
            try:
                # Half before and half after what the parent does: connect again, or end.
                report = write_and_remove(sdk, prints, f"child_{n}", 20)
                deadline = time.monotonic() + CHILD_WAIT
                while time.monotonic() < deadline and not (
                        (folder / "reconnected").exists() if parent == "reconnects" else os.getppid() != parent_pid):
                    time.sleep(0.01)
                later = write_and_remove(sdk, prints, f"child_{n}", 20)
                report = {k: report[k] + later[k] for k in report}
                (folder / f"report_child_{n}.json").write_text(json.dumps(report))
                sys.stdout.flush()
                os._exit(0)
            except BaseException as error:  # noqa: B036 - any failure is the child's verdict
                print("child failed:", repr(error), flush=True)
                os._exit(1)
        children.append(pid)
    if parent == "reconnects":
        # The same file or database again, on a connection of the parent's own; the children write meanwhile.
        assert sdk.create_database_connection(target) == qvsdk.NO_ERROR
        assert sdk.create_load_collection(collection) == qvsdk.NO_ERROR
        (folder / "reconnected").touch()
        after = write_and_remove(sdk, prints, "parent", 20)
        before = {k: before[k] + after[k] for k in before}
        for pid in children:
            assert os.waitpid(pid, 0)[1] == 0
    (folder / "report_parent.json").write_text(json.dumps(before))
    sys.stdout.flush()
    if parent == "os_exit_beside_reader":
        os._exit(0)
    # "exits": the interpreter and the SDK end while the children write.


def scenario_count_rows(path, collection, folder):
    """Counts the collection's rows over and over until both children reported."""
    deadline = time.monotonic() + CHILD_WAIT
    while len(list(pathlib.Path(folder).glob("report_child_*.json"))) < 2 and time.monotonic() < deadline:
        database = sqlite3.connect(path, timeout=10)
        database.execute(f'SELECT count(*) FROM "{collection}"').fetchall()
        database.close()


def scenario_stored(store, target, collection, key):
    """Prints the UUIDs of the collection as a fresh process loads it."""
    import qvsdk

    sdk = open_sdk(store, target, key)
    assert sdk.load_collection(collection) == qvsdk.NO_ERROR
    code, text = sdk.get_collection_identities(collection)
    assert code == qvsdk.NO_ERROR
    print(json.dumps([u for uuids in json.loads(text).values() for u in uuids]))
    if store == "postgres":
        sdk.delete_collection(collection)


# ---------------------------------------------------------------------------------------------------------------
# A thread of the parent inside a call while the main thread forks: every child's own call returns.

@pytest.mark.parametrize("store,parent_call,child_call", [
    ("memory", "enrol", "search"),
    ("memory", "search", "enrol"),
    ("sqlite", "enrol", "enrol"),
    ("sqlite", "remove", "enrol"),
    ("sqlite", "search", "remove"),
    ("postgres", "enrol", "enrol"),
    ("postgres", "search", "enrol"),
    ("postgres", "remove", "remove"),
])
def test_a_fork_during_a_call_gives_children_whose_calls_return(prints_file, tmp_path, store, parent_call,
                                                                child_call):
    target = target_of(store, tmp_path)
    output = run_scenario(__file__, "fork_during_call", prints_file, store, target or "-",
                          "during_" + uuid.uuid4().hex[:12], parent_call, child_call)
    assert "CHILDREN RETURNED 8" in output, output


def one_call(sdk, prints, call, i):
    import qvsdk

    faceprint = prints[i % len(prints)]
    if call == "search":
        code, _, _ = sdk.identify_top_candidate(faceprint)
        return code == qvsdk.NO_ERROR
    code, uid = sdk.enroll_faceprint(faceprint, f"person_{i % 3}")
    if call == "enrol" or code != qvsdk.NO_ERROR:
        return code == qvsdk.NO_ERROR
    return sdk.remove_by_UUID(uid) == qvsdk.NO_ERROR


def wait_for_children(children, seconds):
    """The children's exit codes, each waited for until the deadline; None for one still running then (killed)."""
    deadline = time.monotonic() + seconds
    codes = {}
    while len(codes) < len(children) and time.monotonic() < deadline:
        for pid in children:
            if pid not in codes:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    codes[pid] = os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    for pid in children:
        if pid not in codes:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            codes[pid] = None
    return [codes[pid] for pid in children]


def scenario_fork_during_call(prints_file, store, target, collection, parent_call, child_call):
    import qvsdk

    prints = load_prints(prints_file)
    sdk = open_sdk(store, target, "-")
    assert sdk.create_load_collection(collection) == qvsdk.NO_ERROR
    for i in range(3):
        assert one_call(sdk, prints, "enrol", i)
    calls = 0
    failures = []
    stop = threading.Event()

    def loop():
        nonlocal calls
        while not stop.is_set():
            try:
                one_call(sdk, prints, parent_call, calls)  # a busy file may fail a write; it must not raise
            except Exception as error:
                failures.append(repr(error))
                return
            calls += 1

    thread = threading.Thread(target=loop)
    thread.start()
    children = []
    try:
        for n in range(8):
            started = calls
            while calls == started and thread.is_alive():
                time.sleep(0.001)  # the parent's thread is in its calls
            sys.stdout.flush()
            pid = os.fork()
            if pid == 0:
                # A call that fails (a file busy with the parent's writes beyond its wait) is made again: the child
                # must be able to write, not only return.
                try:
                    deadline = time.monotonic() + CHILD_WAIT
                    while not one_call(sdk, prints, child_call, n):
                        if time.monotonic() > deadline:
                            os._exit(1)
                    os._exit(0)
                except BaseException:  # noqa: B036 - any failure is the child's verdict
                    os._exit(2)
            children.append(pid)
        codes = wait_for_children(children, CHILD_WAIT)
    finally:
        stop.set()
        thread.join()
    assert codes == [0] * len(children), codes
    assert not failures, failures  # the parent noticed nothing
    print("CHILDREN RETURNED", len(children), flush=True)
    if store != "memory":
        sdk.delete_collection(collection)


# ---------------------------------------------------------------------------------------------------------------
# A fork while the server is away and the SDK's catch-up thread tries to reach it.

class Relay:
    """A loopback relay to the server that can turn connections away and cut those it carries."""

    def __init__(self, host, port):
        self.server = (host, port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.open = True
        self.carried = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            if not self.open:
                client.close()
                continue
            try:
                server = socket.create_connection(self.server)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.carried += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def down(self):
        self.open = False
        with self.lock:
            carried, self.carried = self.carried, []
        for end in carried:
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def up(self):
        self.open = True


# During an outage the SDK's threads start and end all the time: the thread that watches connections starts with
# each attempt to reach the server and ends after it. The address sanitizer's runtime of this compiler registers
# threads under a lock of its own that it does not take around a fork, so a child forked while a thread starts or
# ends waits on that lock for good, inside the sanitizer, the next time it starts a thread. The plain build runs
# the case.
@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's thread registry is not safe across fork")
def test_a_fork_during_an_outage_gives_children_that_write_once_the_server_is_back(prints_file):
    server = postgres_server()
    output = run_scenario(__file__, "fork_during_outage", prints_file, server, "outage_" + uuid.uuid4().hex[:12],
                          env={"NUM_DB_RETRIES": "1"})
    assert "CHILDREN WROTE 6" in output, output


def scenario_fork_during_outage(prints_file, server, collection):
    import qvsdk

    prints = load_prints(prints_file)
    fields = dict(item.split("=", 1) for item in server.split())
    relay = Relay(fields.get("host", "127.0.0.1"), int(fields.get("port", "5432")))
    relayed = " ".join(f"{k}={v}" for k, v in {**fields, "host": "127.0.0.1", "port": relay.port}.items())
    sdk = open_sdk("postgres", relayed, "-")
    assert sdk.create_load_collection(collection) == qvsdk.NO_ERROR
    assert one_call(sdk, prints, "enrol", 0)
    relay.down()
    # A write that finds the server away (one attempt) leaves the connection to be made again: from then on each
    # search has the catch-up thread try, in the background.
    try:
        assert not one_call(sdk, prints, "enrol", 1)
    except Exception:
        pass
    children = []
    for n in range(6):
        assert one_call(sdk, prints, "search", n)
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            deadline = time.monotonic() + CHILD_WAIT
            while time.monotonic() < deadline:
                try:
                    if one_call(sdk, prints, "enrol", n):
                        os._exit(0)
                except Exception:
                    pass  # the server is still away
                time.sleep(0.1)
            os._exit(1)
        children.append(pid)
    relay.up()
    codes = wait_for_children(children, CHILD_WAIT + 10)
    assert codes == [0] * len(children), codes
    print("CHILDREN WROTE", len(children), flush=True)
    assert one_call(sdk, prints, "enrol", 7)  # and the parent writes on
    sdk.delete_collection(collection)


# ---------------------------------------------------------------------------------------------------------------
# Inference and the parallel top-1 scan across fork, at the default thread count: every child's calls return within
# the limit, give the parent's values, and run on threads of the child's own (the runtime's workers, which are named
# "nn-worker").

INFERENCE_CHILD_WAIT = 30
PHOTO = "identity_pairs/person_1_1.jpg"


def test_forked_children_infer_and_search_on_threads_of_their_own(prints_file, tmp_path):
    output = run_scenario(__file__, "fork_inference", prints_file, tmp_path)
    assert f"CHILDREN MATCHED {7 if UNDER_ASAN else 15}" in output, output


def workers():
    """The runtime's worker threads in this process."""
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # a thread that just ended
    return names.count("nn-worker")


def faceprint_of(sdk, image):
    import qvsdk

    code, faceprint, found = sdk.get_largest_face_feature_vector(image)
    assert (code, found) == (qvsdk.NO_ERROR, True)
    return list(faceprint.feature_vector)


def fork_child(folder, name, work):
    """Forks a child that writes `work()`'s values and its worker count to folder/name.json; the child's pid."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            values = work()
            (pathlib.Path(folder) / f"{name}.json").write_text(json.dumps({"values": values, "workers": workers()}))
            sys.stdout.flush()
            os._exit(0)
        except BaseException as error:  # noqa: B036 - any failure is the child's verdict
            print(name, "failed:", repr(error), flush=True)
            os._exit(1)
    return pid


def sdk_of_threads(threads):
    """A memory-only SDK of the light model at `threads` (None: the default)."""
    import qvsdk

    if threads:
        os.environ["OMP_NUM_THREADS"] = str(threads)
    try:
        return make_sdk(qvsdk.NONE, qvsdk.LITE)
    finally:
        os.environ.pop("OMP_NUM_THREADS", None)


def scenario_fork_inference(prints_file, folder):
    import numpy as np
    import qvsdk

    from conftest import DATA_DIR

    folder = pathlib.Path(folder)
    several = len(os.sched_getaffinity(0)) > 1
    expected, fewest_workers, children = {}, {}, []

    def child(name, values, work, searches=True):
        # A search of the collection asks for helpers whatever the load (a network's layer takes sleeping workers
        # only for a large share of work, and wakes them ahead only while cores are idle): a child that searched
        # has started workers of its own.
        expected[name], fewest_workers[name] = values, 1 if several and searches else 0
        children.append(fork_child(folder, name, work))

    # A child asking for more threads than the parent's pool started: its SDK is made after the fork.
    narrow = sdk_of_threads(2)
    image = load(narrow, DATA_DIR / PHOTO)
    reference = faceprint_of(narrow, image)  # the same at any thread count
    child("more_threads", reference, lambda: faceprint_of(sdk_of_threads(6), image), searches=False)

    # The default thread count, with a memory collection large enough for the parallel scan (a million values).
    sdk = sdk_of_threads(None)
    template = load_prints(prints_file)[0]
    length = len(template.feature_vector)
    rows = np.random.default_rng(5).standard_normal((2**20 // length + 64, length), np.float32)
    assert sdk.create_load_collection("crowd") == qvsdk.NO_ERROR
    for i, row in enumerate(rows / np.linalg.norm(rows, axis=1, keepdims=True)):
        template.feature_vector = row.tolist()
        assert sdk.enroll_faceprint(template, f"person_{i}")[0] == qvsdk.NO_ERROR

    def identify(threshold=0.5):
        code, found, candidate = sdk.identify_top_candidate(template, threshold)
        assert code == qvsdk.NO_ERROR
        return [found, candidate.identity, candidate.similarity_measure] if found else [found]

    found = identify()
    assert found[:2] == [True, f"person_{len(rows) - 1}"]

    # After the parent inferred; children that only search; a child that infers, searches and forks a grandchild.
    for _ in range(3):
        assert faceprint_of(sdk, image) == reference
    child("after_inference", reference + found, lambda: faceprint_of(sdk, image) + identify())
    for n in range(3):
        child(f"identify_{n}", found, identify)

    def with_grandchild():
        values = faceprint_of(sdk, image) + identify()
        assert wait_for_children([fork_child(folder, "grandchild", lambda: faceprint_of(sdk, image) + identify())],
                                 INFERENCE_CHILD_WAIT) == [0]
        return values

    child("with_grandchild", reference + found, with_grandchild)
    expected["grandchild"], fewest_workers["grandchild"] = reference + found, fewest_workers["with_grandchild"]

    # Forks while two threads infer and two log a line with each search (a threshold above 1 warns), the children
    # doing both. Not under the address sanitizer, whose runtime has no fork handling of its own (a child of these
    # once waited for good there, under load; the plain build runs them).
    if not UNDER_ASAN:
        stop = threading.Event()

        def infer():
            while not stop.is_set():
                faceprint_of(sdk, image)

        def log():
            while not stop.is_set():
                identify(1.5)
                time.sleep(0.002)

        busy = [threading.Thread(target=target) for target in (infer, infer, log, log)]
        for thread in busy:
            thread.start()
        try:
            for n in range(8):
                child(f"while_busy_{n}", reference + [False] + found,
                      lambda: faceprint_of(sdk, image) + identify(1.5) + identify())
        finally:
            stop.set()
            for thread in busy:
                thread.join()

    codes = wait_for_children(children, INFERENCE_CHILD_WAIT)
    assert codes == [0] * len(children), codes
    for name, values in expected.items():
        report = json.loads((folder / f"{name}.json").read_text())
        assert report["values"] == values, name
        assert report["workers"] >= fewest_workers[name], (name, report["workers"])
    print("CHILDREN MATCHED", len(expected), flush=True)


# ---------------------------------------------------------------------------------------------------------------
# A process that reads its own standard output (a notebook's kernel forwards it through a thread that needs the
# interpreter's lock) forks, holding that lock, while another thread's collection calls log: the fork goes on.

def test_a_fork_while_the_process_reads_its_own_output_back(prints_file):
    output = run_scenario(__file__, "fork_while_output_is_read_back", prints_file)
    assert "FORKED WITH THE PIPE FULL" in output, output


def scenario_fork_while_output_is_read_back(prints_file):
    import logging
    import signal

    import qvsdk

    prints = load_prints(prints_file)
    sdk = open_sdk("memory", "", "-")
    assert sdk.create_load_collection("read_back") == qvsdk.NO_ERROR
    for i in range(3):
        assert one_call(sdk, prints, "enrol", i)
    sys.stdout.flush()
    console = os.dup(1)
    reading, writing = os.pipe()
    forwarded = []
    go = threading.Event()

    def forward():  # as a kernel does: each chunk handed to the logging module, with the interpreter's lock
        go.wait()
        while chunk := os.read(reading, 65536):
            forwarded.append(len(chunk))
            logging.getLogger("read back").debug("%d bytes", len(chunk))

    threading.Thread(target=forward, daemon=True).start()
    stop = threading.Event()

    def search():  # every probe logs a line inside the call: a threshold above 1 warns
        while not stop.is_set():
            sdk.batch_identify_top_candidate(prints * 10, 1.5)

    capacity = fcntl.fcntl(reading, 1031, 4096)  # F_SETPIPE_SZ: a page, a few lines
    os.dup2(writing, 1)
    searcher = threading.Thread(target=search)
    searcher.start()
    pending = bytearray(4)
    while fcntl.ioctl(reading, termios.FIONREAD, pending) or int.from_bytes(pending, sys.byteorder) < capacity - 512:
        time.sleep(0.001)  # until the pipe is about full: the searcher's next line waits
    signal.alarm(INFERENCE_CHILD_WAIT)  # a fork that waits for good ends the scenario
    pid = os.fork()
    if pid == 0:
        os._exit(0 if one_call(sdk, prints, "search", 0) else 1)
    signal.alarm(0)
    go.set()
    stop.set()
    codes = wait_for_children([pid], INFERENCE_CHILD_WAIT)
    searcher.join()
    os.dup2(console, 1)
    assert codes == [0], codes
    assert forwarded
    print("FORKED WITH THE PIPE FULL", flush=True)


if __name__ == "__main__":
    # the scenario processes find the networks where the test session does
    from conftest import MODELS_DIR  # noqa: F401

    globals()["scenario_" + sys.argv[1]](*sys.argv[2:])
