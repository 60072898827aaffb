"""Collections and 1:N identification on the memory-only, SQLite and PostgreSQL stores.

The matcher, its connection and its loaded collection belong to the process, so every store configuration runs in
a process of its own: the tests start this file as a script, naming one of the scenarios at the end of the file.
The LITE faceprints of the photographs are extracted once, by the test process, and handed over as JSON.
"""
import copy
import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import time
import uuid

import pytest

from conftest import SCENARIO_TIMEOUT, make_sdk, run_scenario, scenario_command

WARNING_1_TO_N = ("You are attempting to use a model intended for 1 to 1 matching for 1 to N matching. This will "
                  "result in reduced accuracy. Please consider using a more accurate model")
NO_COLLECTION = "Error: createLoadCollection must be called before running identification function"
UUID_FORM = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
PEOPLE = ["person_1", "person_2", "person_3", "person_4", "person_5", "person_6"]


# ---------------------------------------------------------------------------------------------------------------
# The test process: faceprints, scenario processes, PostgreSQL server.

def test_memory_only_store(prints_file):
    output = run_scenario(__file__, "memory", prints_file)
    # enrolment, one search, batch search, and the N-best search that also passes through the one-search flag
    # for a single candidate: four warnings in all, each flag cleared once
    assert output.count(WARNING_1_TO_N) == 4
    assert "The number of requested candidates must be at least 1" in output
    assert output.count("the faceprint names no model") == 4


def test_batch_search_releases_the_interpreter_lock(prints_file):
    run_scenario(__file__, "batch_lock", prints_file, env={"OMP_NUM_THREADS": "2"})


def test_sqlite_store_survives_its_process(prints_file, tmp_path):
    database = tmp_path / "faces.db"
    kept = tmp_path / "kept.json"
    output = run_scenario(__file__, "sqlite_enrol", prints_file, database, kept)
    assert output.count(WARNING_1_TO_N) == 4
    run_scenario(__file__, "sqlite_reopen", prints_file, database, kept)


def test_two_sdks_never_write_to_each_others_file(prints_file, tmp_path):
    run_scenario(__file__, "two_sdks", prints_file, tmp_path / "staff.db", tmp_path / "visitors.db")


def test_postgres_store(prints_file, postgres):
    run_scenario(__file__, "postgres_enrol", prints_file, postgres, "people_" + uuid.uuid4().hex[:12])


def test_postgres_forked_children_write_through_the_parents_sdk(prints_file, postgres):
    output = run_scenario(__file__, "postgres_fork", prints_file, postgres, "forked_" + uuid.uuid4().hex[:12])
    # The child that only exited left the parent's connection as it was: the parent never lost it.
    before = output[:output.index("PARENT WROTE")]
    assert "Database connection lost" not in before and "PostgreSQL connection broken" not in before


def test_postgres_enrolment_reaches_another_process(prints_file, postgres, tmp_path):
    collection = "shared_" + uuid.uuid4().hex[:12]
    watcher = subprocess.Popen(scenario_command(__file__, "postgres_watch", prints_file, postgres, collection),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "DB_NOTIFICATION_CHECK_FREQUENCY": "1"})
    try:
        lines = []
        for line in watcher.stdout:
            lines.append(line)
            if line.strip() == "LOADED":
                break
        assert lines and lines[-1].strip() == "LOADED", "".join(lines) + watcher.stderr.read()
        enrolled = tmp_path / "enrolled.json"
        run_scenario(__file__, "postgres_enrol_one", prints_file, postgres, collection, enrolled)
        out, err = watcher.communicate(enrolled.read_text() + "\n", timeout=SCENARIO_TIMEOUT)
        assert watcher.returncode == 0, "".join(lines) + out + err
    finally:
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait()


# ---------------------------------------------------------------------------------------------------------------
# The scenario processes.

def load_prints(file):
    import qvsdk

    prints = {}
    for stem, text in json.loads(pathlib.Path(file).read_text()).items():
        code, prints[stem] = qvsdk.SDK.json_to_faceprint(text)
        assert code == qvsdk.NO_ERROR
    return prints


def person_of(stem):
    return stem.rsplit("_", 1)[0]


def gallery_and_probes(prints):
    gallery = {person_of(stem): fp for stem, fp in prints.items() if stem.endswith("_1")}
    probes = {stem: fp for stem, fp in prints.items() if not stem.endswith("_1")}
    return gallery, probes


def assert_raises(text, call, *args):
    try:
        call(*args)
    except RuntimeError as error:
        assert str(error) == text, error
    else:
        raise AssertionError(f"no RuntimeError {text!r}")


def assert_zero_candidate(candidate):
    assert (candidate.similarity_measure, candidate.match_probability, candidate.identity, candidate.UUID) == \
        (0, 0, "", "")


def assert_identified(sdk, probes, uuids):
    """Every probe finds its own person's record first, alone and in the N-best and batch searches."""
    import qvsdk

    singles = []
    for stem, probe in probes.items():
        code, found, candidate = sdk.identify_top_candidate(probe)
        assert (code, found, candidate.identity, candidate.UUID) == \
            (qvsdk.NO_ERROR, True, person_of(stem), uuids[person_of(stem)]), stem
        assert 0.4 < candidate.similarity_measure <= 1 and 0.5 < candidate.match_probability <= 1
        singles.append(candidate)

        code, found, candidates = sdk.identify_top_candidates(probe, len(uuids))
        assert (code, found) == (qvsdk.NO_ERROR, True)
        assert (candidates[0].identity, candidates[0].UUID) == (candidate.identity, candidate.UUID)
        assert candidates[0].match_probability == pytest.approx(candidate.match_probability)
        assert len({c.identity for c in candidates}) == len(candidates)
        scores = [c.similarity_measure for c in candidates]
        assert scores == sorted(scores, reverse=True) and scores[-1] >= 0.4

    code, flags, candidates = sdk.batch_identify_top_candidate(list(probes.values()))
    assert code == qvsdk.NO_ERROR
    assert flags == [True] * len(probes) and all(type(flag) is bool for flag in flags)
    assert [(c.identity, c.UUID, c.similarity_measure, c.match_probability) for c in candidates] == \
        [(c.identity, c.UUID, c.similarity_measure, c.match_probability) for c in singles]


def enrol_identify_remove(sdk, prints, collection):
    """Enrols one photo per person, identifies the others, removes by identity and by UUID. Returns the UUIDs of
    the people left enrolled."""
    import qvsdk

    gallery, probes = gallery_and_probes(prints)
    uuids = {}
    for person, faceprint in gallery.items():
        code, uuids[person] = sdk.enroll_faceprint(faceprint, person)
        assert code == qvsdk.NO_ERROR and UUID_FORM.fullmatch(uuids[person])
    assert len(set(uuids.values())) == len(PEOPLE)
    assert_identified(sdk, probes, uuids)

    code, metadata = sdk.get_collection_metadata(collection)
    assert code == qvsdk.NO_ERROR
    assert (metadata.collection_name, metadata.num_identities, metadata.num_faceprints, metadata.model_name,
            metadata.feature_vector_size_bytes, metadata.model_options.fr_vector_compression,
            metadata.encrypted) == (collection, 6, 6, "lite", len(gallery["person_1"].feature_vector), False, False)

    # a second faceprint of one person: one identity, two UUIDs
    code, second = sdk.enroll_faceprint(prints["person_3_2"], "person_3")
    assert code == qvsdk.NO_ERROR
    code, text = sdk.get_collection_identities(collection)
    assert code == qvsdk.NO_ERROR
    listing = json.loads(text)
    assert list(listing) == PEOPLE and text.startswith('{\n  "person_1": [\n    "')
    assert sorted(listing["person_3"]) == sorted([uuids["person_3"], second])
    assert all(listing[p] == [uuids[p]] for p in PEOPLE if p != "person_3")

    assert sdk.remove_by_identity("person_3") == (qvsdk.NO_ERROR, 2)
    assert sdk.remove_by_identity("person_3") == (qvsdk.NO_RECORD_FOUND, 0)
    assert sdk.remove_by_UUID(uuids["person_2"]) == qvsdk.NO_ERROR
    assert sdk.remove_by_UUID(uuids["person_2"]) == qvsdk.NO_RECORD_FOUND
    for removed in ("person_2", "person_3"):
        del uuids[removed]
        for stem in (s for s in probes if person_of(s) == removed):
            code, found, candidate = sdk.identify_top_candidate(probes[stem])
            assert code == qvsdk.NO_ERROR and candidate.identity != removed
            if not found:
                assert_zero_candidate(candidate)

    code, text = sdk.get_collection_identities(collection)
    assert json.loads(text) == {p: [u] for p, u in uuids.items()}
    code, metadata = sdk.get_collection_metadata(collection)
    assert (metadata.num_identities, metadata.num_faceprints) == (4, 4)
    return uuids


def scenario_memory(prints_file):
    import qvsdk

    sdk = make_sdk(qvsdk.NONE, qvsdk.LITE)
    prints = load_prints(prints_file)
    probe = prints["person_1_2"]

    # The memory-only store always has a collection to search. The first N-best search for one candidate warns
    # through its own flag and the one-search flag; an operation whose flag is cleared warns no more.
    assert sdk.identify_top_candidates(probe, 1) == (qvsdk.NO_ERROR, False, [])
    assert sdk.identify_top_candidate(probe)[:2] == (qvsdk.NO_ERROR, False)
    # a model name no recogniser writes, the empty one included, is refused before the store is reached
    unknown = copy.deepcopy(probe)
    for name in ["no such model", ""]:
        unknown.model_name = name
        for call, args in [(sdk.enroll_faceprint, (unknown, "x")), (sdk.identify_top_candidate, (unknown,)),
                           (sdk.identify_top_candidates, (unknown, 2)),
                           (sdk.batch_identify_top_candidate, ([unknown],))]:
            assert_raises("Unsupported model name: " + name, call, *args)

    # names: the empty name is refused before the store is reached when creating; creating and loading hands it
    # to the matcher, whose memory-only store takes any name
    assert_raises("Collection name cannot be empty", sdk.create_collection, "")
    assert sdk.create_load_collection("") == qvsdk.NO_ERROR
    assert sdk.create_database_connection("anything at all") == qvsdk.NO_ERROR
    assert sdk.create_load_collection("people") == qvsdk.NO_ERROR
    assert sdk.get_collection_identities("people") == (qvsdk.NO_ERROR, "null")

    uuids = enrol_identify_remove(sdk, prints, "people")

    # the memory-only store has no connection to replace: the collection stays loaded
    assert sdk.create_database_connection("anything at all") == qvsdk.NO_ERROR
    code, found, candidate = sdk.identify_top_candidate(probe)
    assert (code, found, candidate.UUID) == (qvsdk.NO_ERROR, True, uuids["person_1"])
    # identities are text, written as UTF-8 in the listing; bytes holding UTF-8 are that text, other bytes and text
    # without a UTF-8 form are refused
    code, zoe = sdk.enroll_faceprint(prints["person_4_2"], "Zoë")
    code, zoe_from_bytes = sdk.enroll_faceprint(prints["person_4_2"], b"Zo\xc3\xab")
    code, text = sdk.get_collection_identities("people")
    assert '"Zoë": [' in text and sorted(json.loads(text)["Zoë"]) == sorted([zoe, zoe_from_bytes])
    for call, args, error in [(sdk.enroll_faceprint, (prints["person_5_2"], b"\xff\xfe"), TypeError),
                              (sdk.enroll_faceprint, (prints["person_5_2"], "lone \udcff"), ValueError),
                              (sdk.remove_by_identity, (b"Zo\xeb",), TypeError)]:
        try:
            call(*args)
        except error:
            pass
        else:
            raise AssertionError(f"{call.__name__}{args!r} was taken")
    assert sdk.get_collection_identities("people") == (code, text)
    assert sdk.remove_by_identity(b"Zo\xc3\xab") == (qvsdk.NO_ERROR, 2)

    # only the loaded collection is known to it
    code, metadata = sdk.get_collection_metadata("elsewhere")
    assert code == qvsdk.NO_COLLECTION_FOUND
    assert (metadata.collection_name, metadata.num_identities, metadata.num_faceprints, metadata.model_name,
            metadata.feature_vector_size_bytes, metadata.encrypted) == ("", 0, 0, "", 0, False)
    assert sdk.get_collection_identities("elsewhere") == (qvsdk.NO_COLLECTION_FOUND, "null")

    # no match: found is false and the candidate carries no score
    code, found, candidate = sdk.identify_top_candidate(probe, 1.5)
    assert (code, found) == (qvsdk.NO_ERROR, False)
    assert_zero_candidate(candidate)
    assert sdk.identify_top_candidates(probe, 3, threshold=1.5) == (qvsdk.NO_ERROR, False, [])
    code, flags, candidates = sdk.batch_identify_top_candidate([probe, prints["person_2_2"]], 1.5)
    assert flags == [False, False]
    for candidate in candidates:
        assert_zero_candidate(candidate)

    # a probe the matcher refuses (one value short) is refused alone in a batch, the others keeping their answers;
    # one that does not fit the collection (compressed where it is not, another model) raises in a batch what its
    # search alone raises, wherever it stands, and the batch gives no lists
    import numpy as np

    short = copy.copy(probe)
    kept = probe.feature_vector[:-1]
    short.feature_vector = [v / sum(x * x for x in kept) ** 0.5 for v in kept]
    code, flags, candidates = sdk.batch_identify_top_candidate([probe, short, probe])
    assert (code, flags) == (qvsdk.FAILED, [True, False, True]), (code, flags)
    assert candidates[0].UUID == candidates[2].UUID == uuids["person_1"]
    assert_zero_candidate(candidates[1])
    assert sdk.identify_top_candidate(short)[:2] == (qvsdk.FAILED, False)
    packed = copy.copy(probe)
    packed.model_options.fr_vector_compression = True
    packed.feature_vector = [0.0] * (len(probe.feature_vector) // 2)
    packed.set_quantized_vector(np.round(np.array(probe.feature_vector) * 32767).astype(np.int16))
    other = copy.deepcopy(probe)
    other.model_name = "qvv5"
    for bad in (packed, other):
        try:
            sdk.identify_top_candidate(bad)
        except RuntimeError as error:
            alone = str(error)
        else:
            raise AssertionError("a probe that does not fit the collection was searched")
        assert "metadata does not match" in alone, alone
        assert bad is other or "Model Options: matchSpeedOpt" in alone, alone
        for batch in ([probe, bad, probe], [bad, probe], [probe, short, bad], [bad] * 9):
            assert_raises(alone, sdk.batch_identify_top_candidate, batch)

    # the count of candidates
    assert sdk.identify_top_candidates(probe, 0) == (qvsdk.FAILED, False, [])
    for bad in (-1, 2 ** 32, 2.0):
        try:
            sdk.identify_top_candidates(probe, bad)
        except TypeError:
            pass
        else:
            raise AssertionError(f"num_candidates {bad!r} accepted")
    code, found, candidates = sdk.identify_top_candidates(probe, 10, -1.0)
    assert len(candidates) == len(uuids) and candidates[0].UUID == uuids["person_1"]

    # the batch after those raised
    code, flags, candidates = sdk.batch_identify_top_candidate([probe, probe])
    assert flags == [True, True] and candidates[1].UUID == uuids["person_1"]

    # deleting the loaded collection empties it
    assert sdk.get_collection_names() == (qvsdk.NO_ERROR, ["people"])
    assert sdk.delete_collection("people") == qvsdk.NO_ERROR
    assert sdk.get_collection_names() == (qvsdk.NO_ERROR, [])
    assert sdk.identify_top_candidate(probe)[:2] == (qvsdk.NO_ERROR, False)


def scenario_batch_lock(prints_file):
    """While a long batch search runs on one thread, Python code keeps running on another."""
    import numpy as np
    import qvsdk

    sdk = make_sdk(qvsdk.NONE, qvsdk.LITE)
    template = load_prints(prints_file)["person_1_2"]
    rows = np.random.default_rng(3).standard_normal((20000, len(template.feature_vector)), np.float32)
    faceprints = []
    for row in rows / np.linalg.norm(rows, axis=1, keepdims=True):
        faceprint = copy.deepcopy(template)
        faceprint.feature_vector = row.tolist()
        faceprints.append(faceprint)
    assert sdk.create_load_collection("crowd") == qvsdk.NO_ERROR
    for i, faceprint in enumerate(faceprints):
        assert sdk.enroll_faceprint(faceprint, str(i))[0] == qvsdk.NO_ERROR

    probes = faceprints[:4000]
    result = []
    searcher = threading.Thread(target=lambda: result.append(sdk.batch_identify_top_candidate(probes)))
    started = last = time.perf_counter()
    longest_pause = 0.0
    searcher.start()
    while searcher.is_alive():
        now = time.perf_counter()
        longest_pause = max(longest_pause, now - last)
        last = now
    searcher.join()
    elapsed = time.perf_counter() - started
    code, flags, _ = result[0]
    assert code == qvsdk.NO_ERROR and flags == [True] * len(probes)
    assert elapsed > 0.1, "the search is too short to tell"
    assert longest_pause < elapsed / 3, (longest_pause, elapsed)


def connect(dbms, connection):
    import qvsdk

    sdk = make_sdk(dbms, qvsdk.LITE)
    assert sdk.create_database_connection(connection) == qvsdk.NO_ERROR
    return sdk


def scenario_two_sdks(prints_file, staff_file, visitors_file):
    import gc

    import qvsdk

    prints = load_prints(prints_file)
    # The store is process-wide: an SDK that never connects is refused until one of the process has connected,
    # then works on that store and the collection loaded there, also once that SDK is gone.
    bystander = make_sdk(qvsdk.SQLITE, qvsdk.LITE)
    try:
        bystander.get_collection_names()
    except RuntimeError as error:
        assert "must connect to database" in str(error), error
    else:
        raise AssertionError("a collection operation before any connection was taken")
    staff = connect(qvsdk.SQLITE, staff_file)
    assert staff.create_load_collection("staff") == qvsdk.NO_ERROR
    assert staff.enroll_faceprint(prints["person_1_1"], "person_1")[0] == qvsdk.NO_ERROR
    assert bystander.get_collection_names() == (qvsdk.NO_ERROR, ["staff"])
    # Another SDK of the process may not point the shared store at another file while this one has its
    # collection loaded: its enrolments and searches would follow the store there.
    visitors = make_sdk(qvsdk.SQLITE, qvsdk.LITE)
    try:
        visitors.create_database_connection(str(visitors_file))
    except RuntimeError as error:
        assert "another SDK of this process has a collection loaded" in str(error), error
    else:
        raise AssertionError("the second SDK moved the store to another file")
    assert staff.enroll_faceprint(prints["person_2_1"], "person_2")[0] == qvsdk.NO_ERROR
    code, found, candidate = staff.identify_top_candidate(prints["person_2_2"])
    assert (code, found, candidate.identity) == (qvsdk.NO_ERROR, True, "person_2")
    # The same file however spelled is the same database: the other SDK proceeds (and, as any connection call,
    # leaves the collection to be loaded again).
    staff_path = pathlib.Path(staff_file)
    link = staff_path.parent / "same.db"
    link.symlink_to(staff_path)
    for alias in (os.path.relpath(staff_path), str(staff_path.parent / "." / staff_path.name), str(link)):
        assert visitors.create_database_connection(alias) == qvsdk.NO_ERROR, alias
        assert staff.create_load_collection("staff") == qvsdk.NO_ERROR

    # Once the first SDK has ended, the other one connects where it likes.
    del staff
    gc.collect()
    code, found, candidate = bystander.identify_top_candidate(prints["person_1_2"])
    assert (code, found, candidate.identity) == (qvsdk.NO_ERROR, True, "person_1")
    assert visitors.create_database_connection(str(visitors_file)) == qvsdk.NO_ERROR
    assert visitors.create_load_collection("visitors") == qvsdk.NO_ERROR
    assert visitors.enroll_faceprint(prints["person_3_1"], "person_3")[0] == qvsdk.NO_ERROR
    assert visitors.get_collection_names() == (qvsdk.NO_ERROR, ["visitors"])
    assert visitors.create_database_connection(str(staff_file)) == qvsdk.NO_ERROR
    code, text = visitors.get_collection_identities("staff")
    assert (code, sorted(json.loads(text))) == (qvsdk.NO_ERROR, ["person_1", "person_2"])


def scenario_sqlite_enrol(prints_file, database, kept):
    import qvsdk

    prints = load_prints(prints_file)
    probe = prints["person_1_2"]
    sdk = make_sdk(qvsdk.SQLITE, qvsdk.LITE)
    # Before a connection, and before a collection is loaded. The first N-best search for one candidate warns
    # through its own flag and the one-search flag; an operation whose flag is cleared warns no more.
    assert_raises("Database has not been initialized. Be sure to call createDatabaseConnection before creating a "
                  "collection.", sdk.create_load_collection, "people")
    assert_raises(NO_COLLECTION, sdk.identify_top_candidates, probe, 1)
    assert sdk.create_database_connection(str(database)) == qvsdk.NO_ERROR
    assert_raises(NO_COLLECTION, sdk.identify_top_candidate, probe)
    assert sdk.batch_identify_top_candidate([]) == (qvsdk.NO_ERROR, [], [])
    assert_raises(NO_COLLECTION, sdk.batch_identify_top_candidate, [probe, probe])
    assert_raises("Error: createLoadCollection must be called before enrolling identity into collection",
                  sdk.enroll_faceprint, probe, "person_1")
    removing = "Error: createLoadCollection must be called before removing faceprint from collection"
    assert_raises(removing, sdk.remove_by_UUID, "a")
    assert_raises(removing, sdk.remove_by_identity, "a")
    assert sdk.load_collection("people") == qvsdk.NO_COLLECTION_FOUND
    assert sdk.create_load_collection("") == qvsdk.COLLECTION_CREATION_ERROR

    assert sdk.create_load_collection("people") == qvsdk.NO_ERROR
    uuids = enrol_identify_remove(sdk, prints, "people")
    assert sdk.create_collection("visitors") == qvsdk.NO_ERROR
    assert sdk.create_collection("visitors") == qvsdk.NO_ERROR
    pathlib.Path(kept).write_text(json.dumps(uuids))


def scenario_sqlite_reopen(prints_file, database, kept):
    import qvsdk

    uuids = json.loads(pathlib.Path(kept).read_text())
    sdk = connect(qvsdk.SQLITE, database)
    code, names = sdk.get_collection_names()
    assert code == qvsdk.NO_ERROR and sorted(names) == ["people", "visitors"]
    # read from the file before the collection is loaded
    code, text = sdk.get_collection_identities("people")
    assert (code, json.loads(text)) == (qvsdk.NO_ERROR, {p: [u] for p, u in uuids.items()})
    code, metadata = sdk.get_collection_metadata("people")
    assert (code, metadata.num_identities, metadata.num_faceprints, metadata.model_name) == \
        (qvsdk.NO_ERROR, 4, 4, "lite")

    assert sdk.create_load_collection("people") == qvsdk.NO_ERROR
    _, probes = gallery_and_probes(load_prints(prints_file))
    assert_identified(sdk, {s: fp for s, fp in probes.items() if person_of(s) in uuids}, uuids)

    assert sdk.delete_collection("visitors") == qvsdk.NO_ERROR
    assert sdk.delete_collection("visitors") == qvsdk.COLLECTION_DELETION_ERROR
    assert sdk.load_collection("visitors") == qvsdk.NO_COLLECTION_FOUND

    # SQLite takes names without regard to letter case: deleting "PEOPLE" drops the loaded "people", which then
    # answers no more from memory.
    assert sdk.create_load_collection("people") == qvsdk.NO_ERROR
    probe = next(iter(probes.values()))
    assert sdk.delete_collection("PEOPLE") == qvsdk.NO_ERROR
    assert_raises(NO_COLLECTION, sdk.identify_top_candidate, probe)
    assert_raises("Error: createLoadCollection must be called before enrolling identity into collection",
                  sdk.enroll_faceprint, probe, "person_1")
    assert sdk.get_collection_names() == (qvsdk.NO_ERROR, [])


def scenario_postgres_enrol(prints_file, connection, collection):
    import qvsdk

    sdk = connect(qvsdk.POSTGRESQL, connection)
    assert sdk.create_load_collection(collection) == qvsdk.NO_ERROR
    try:
        enrol_identify_remove(sdk, load_prints(prints_file), collection)
        code, names = sdk.get_collection_names()
        assert code == qvsdk.NO_ERROR and collection in names
    finally:
        assert sdk.delete_collection(collection) == qvsdk.NO_ERROR
    code, names = sdk.get_collection_names()
    assert collection not in names


def scenario_postgres_fork(prints_file, connection, collection):
    """A parent and forked children (os.fork and multiprocessing's default start on Linux) writing through the one
    SDK the parent made: every enrolment acknowledged to any of them is stored, none in the parent fails."""
    import multiprocessing

    import qvsdk

    prints = load_prints(prints_file)
    faceprint = prints["person_1_1"]
    sdk = connect(qvsdk.POSTGRESQL, connection)
    assert sdk.create_load_collection(collection) == qvsdk.NO_ERROR
    acknowledged = []

    def enrol(identity):
        code, uid = sdk.enroll_faceprint(faceprint, identity)
        assert code == qvsdk.NO_ERROR, (identity, code)
        return uid

    acknowledged.append(enrol("parent"))
    # A child that does nothing but exit, finalising the interpreter and the module's process-wide objects.
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    acknowledged.append(enrol("parent"))
    print("PARENT WROTE", flush=True)

    def child(number, queue):
        queue.put([enrol(f"child_{number}") for _ in range(15)])

    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    children = [context.Process(target=child, args=(n, queue)) for n in range(3)]
    for process in children:
        process.start()
    acknowledged += [enrol("parent") for _ in range(15)]
    for _ in children:
        acknowledged += queue.get(timeout=60)
    for process in children:
        process.join(60)
        assert process.exitcode == 0
    # The table holds every acknowledged row once, and the parent's follower brings each into its memory.
    code, metadata = sdk.get_collection_metadata(collection)
    assert (code, metadata.num_faceprints) == (qvsdk.NO_ERROR, len(acknowledged))
    deadline = time.monotonic() + 10
    while True:
        code, text = sdk.get_collection_identities(collection)
        held = json.loads(text)
        if sorted(u for uuids in held.values() for u in uuids) == sorted(acknowledged) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert sorted(u for uuids in held.values() for u in uuids) == sorted(acknowledged)
    assert sorted(held) == ["child_0", "child_1", "child_2", "parent"] and len(held["parent"]) == 17
    assert sdk.delete_collection(collection) == qvsdk.NO_ERROR


def scenario_postgres_enrol_one(prints_file, connection, collection, enrolled):
    import qvsdk

    sdk = connect(qvsdk.POSTGRESQL, connection)
    assert sdk.create_load_collection(collection) == qvsdk.NO_ERROR
    code, uid = sdk.enroll_faceprint(load_prints(prints_file)["person_1_1"], "person_1")
    assert code == qvsdk.NO_ERROR
    pathlib.Path(enrolled).write_text(uid)


def scenario_postgres_watch(prints_file, connection, collection):
    """Loads the collection, says so, and waits until the enrolment that another process reports on standard input
    shows up in its own searches."""
    import qvsdk

    sdk = connect(qvsdk.POSTGRESQL, connection)
    assert sdk.create_load_collection(collection) == qvsdk.NO_ERROR
    probe = load_prints(prints_file)["person_1_2"]
    try:
        code, found, _ = sdk.identify_top_candidate(probe)
        assert (code, found) == (qvsdk.NO_ERROR, False)
        print("LOADED", flush=True)
        enrolled = sys.stdin.readline().strip()
        deadline = time.monotonic() + 30
        while True:
            code, found, candidate = sdk.identify_top_candidate(probe)
            if found or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert (code, found, candidate.identity, candidate.UUID) == (qvsdk.NO_ERROR, True, "person_1", enrolled)
    finally:
        sdk.delete_collection(collection)


if __name__ == "__main__":
    # the scenario processes find the networks where the test session does
    from conftest import MODELS_DIR

    globals()["scenario_" + sys.argv[1]](*sys.argv[2:])
