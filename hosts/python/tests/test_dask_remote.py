"""qvt.dask.read_stack over fsspec URLs: memory:// in this process, and
http:// from a server of the test's own on 127.0.0.1, on the threaded and
the processes schedulers and a dask.distributed cluster; the same pixels and
the same errors as the local files; import qvt.dask without fsspec."""

import contextlib
import errno
import functools
import http.server
import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import numpy
import pytest

import _qvt_test_writer as writer
import qvt
from qvt_files import COMPRESSED, PACKED, RAW, image_file

dask = pytest.importorskip("dask", reason="python3-dask is not installed: the Dask tests are skipped")
fsspec = pytest.importorskip("fsspec", reason="python3-fsspec is not installed: the tests over URLs are skipped")

import qvt.dask  # noqa: E402

KINDS = [(COMPRESSED, -4), (RAW, -4), (PACKED, -4), (COMPRESSED, -4)]


@pytest.fixture
def files(tmp_path):
    """Four files of 3 planes, in every encoding, in a folder of their own."""
    folder = tmp_path / "served"
    folder.mkdir()
    return [image_file(folder, "f%d.qvt" % i, encoding, image_type, nx=24, ny=10, nz=3, seed=i)
            for i, (encoding, image_type) in enumerate(KINDS)]


def expected_of(files, planes=None):
    return numpy.concatenate([qvt.read(f.path).data[planes if planes is not None else slice(None)] for f in files])


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def served(files):
    """The folder of `files` served over HTTP: the URL of the folder."""
    with served_folder(os.path.dirname(files[0].path), _QuietHandler) as (url, _):
        yield url


class _RangeHandler(_QuietHandler):
    """Serves byte ranges of a file (Range: bytes=A-B, as fsspec asks for
    them) and keeps, in the server's `served`, one (method, file name, body
    bytes) for each request of a file."""

    def do_HEAD(self):
        self._serve(body=False)

    def do_GET(self):
        self._serve(body=True)

    def _serve(self, body):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            return super().do_GET() if body else super().do_HEAD()
        with open(path, "rb") as file:
            content = file.read()
        start, end = 0, len(content)
        asked = self.headers.get("Range", "")
        if asked.startswith("bytes="):
            first, _, last = asked[len("bytes="):].partition("-")
            start, end = int(first), min(len(content), int(last) + 1 if last else len(content))
        part = content[start:end]
        self.send_response(206 if asked else 200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(part)))
        if asked:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(content)))
        # Counted before it is sent, so that the client cannot go on first.
        self.server.served.append((self.command, os.path.basename(path), len(part) if body else 0))
        self.end_headers()
        if body:
            self.wfile.write(part)


@contextlib.contextmanager
def served_folder(folder, handler):
    """`folder` served over HTTP by `handler` on 127.0.0.1: the URL of the
    folder, and the list of what a _RangeHandler sent."""
    for module in ("aiohttp", "requests"):  # what fsspec's HTTP file system needs
        pytest.importorskip(module, reason="python3-%s is not installed: the tests over HTTP are skipped" % module)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(handler, directory=str(folder)))
    server.served = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/" % server.server_address[1], server.served
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def url_of(base, f):
    return base + os.path.basename(f.path)


@pytest.fixture
def in_memory(files):
    """The files in fsspec's memory file system (of this process only): the
    URL of their folder."""
    fs = fsspec.filesystem("memory")
    folder = "/qvt-%s" % uuid.uuid4().hex
    for f in files:
        with open(f.path, "rb") as content:
            fs.pipe(folder + "/" + os.path.basename(f.path), content.read())
    fs.pipe(folder + "/folder.qvt/f9.qvt", b"")  # a folder that the pattern matches
    yield "memory://" + folder + "/"
    fs.rm(folder, recursive=True)


@pytest.fixture
def fetches(monkeypatch):
    """The URLs qvt.dask fetches, with how many times each."""
    made = {}
    real = qvt.dask._RemoteFile.fetch

    def counting(remote):
        made[remote.name] = made.get(remote.name, 0) + 1
        return real(remote)

    monkeypatch.setattr(qvt.dask._RemoteFile, "fetch", counting)
    return made


@pytest.fixture
def decodes(monkeypatch):
    """The images qvt.dask reads pixels of, by the name of their file, with
    how many times each."""
    made = {}
    real = qvt.dask._planes_read_into

    def counting(image, out, planes, name):
        made[name] = made.get(name, 0) + 1
        return real(image, out, planes, name)

    monkeypatch.setattr(qvt.dask, "_planes_read_into", counting)
    return made


@pytest.mark.parametrize("chunk_bytes", [None, 1])
@pytest.mark.parametrize("planes", [None, [2, 0]])
def test_memory_files(files, in_memory, fetches, decodes, planes, chunk_bytes):
    urls = [url_of(in_memory, f) for f in files]
    expected = expected_of(files, planes)
    for given in (urls, in_memory + "*.qvt"):
        array = qvt.dask.read_stack(given, planes=planes, chunk_bytes=chunk_bytes)
        assert array.shape == expected.shape and array.dtype == numpy.uint16
        fetches.clear()
        decodes.clear()
        assert numpy.array_equal(array.compute(scheduler="threads"), expected)
        # Each file once: the stack's chunks follow the first file, a zlib one.
        assert fetches == decodes == dict.fromkeys(urls, 1)


def test_http_files(files, served, fetches):
    urls = [url_of(served, f) for f in files]
    array = qvt.dask.read_stack(urls, planes=[1])
    assert numpy.array_equal(array.compute(scheduler="threads"), expected_of(files, [1]))
    assert fetches == dict.fromkeys(urls, 1)  # the first file's header, to build the stack, by ranged reads
    # A pattern is matched against the server's listing of the folder.
    pattern = qvt.dask.read_stack(served + "f*.qvt")
    assert numpy.array_equal(pattern.compute(scheduler="processes", num_workers=2), expected_of(files))


@pytest.mark.parametrize("encoding", [RAW, COMPRESSED])
def test_building_over_http_reads_the_header_and_blocks_alone(tmp_path, encoding):
    # Building a stack reads the first file's header, the zlib stream's
    # length and the attribute blocks by ranged reads, and nothing of the
    # others; a compute fetches each file once, whole.
    folder = tmp_path / "ranged"
    folder.mkdir()
    blocks = writer.text_block(writer.TAG_NAME_VALUE, b"gain=3") + writer.text_block(writer.TAG_COMMENT, b"x" * 300)
    made = [image_file(folder, "r%d.qvt" % i, encoding, -4, nx=64, ny=64, nz=4, blocks=blocks, seed=i)
            for i in range(3)]
    with served_folder(folder, _RangeHandler) as (base, served):
        array = qvt.dask.read_stack([url_of(base, f) for f in made])
        built = list(served)
        del served[:]
        assert numpy.array_equal(array.compute(scheduler="threads"), expected_of(made))
        computed = list(served)
    first = os.path.basename(made[0].path)
    assert {name for _, name, _ in built} == {first}
    length_bytes = 4 if encoding == COMPRESSED else 0  # the zlib stream's length, before it
    assert sum(sent for _, _, sent in built) == 256 + length_bytes + len(blocks)
    assert sorted((method, name) for method, name, _ in computed if method == "GET") == sorted(
        ("GET", os.path.basename(f.path)) for f in made)
    assert sum(sent for _, _, sent in computed) == sum(os.path.getsize(f.path) for f in made)


def test_http_errors_are_those_of_local_files(files, served, tmp_path):
    urls = [url_of(served, f) for f in files]
    array = qvt.dask.read_stack(urls)
    # Damaged after the stack was built: short pixel data, then sizes that
    # are not the first file's.
    with open(files[2].path, "r+b") as damaged:
        damaged.truncate(300)
    with pytest.raises(qvt.QvtError) as local:
        qvt.read(files[2].path)
    with pytest.raises(qvt.QvtError) as remote:
        array.compute(scheduler="threads")
    assert type(remote.value) is type(local.value)
    assert remote.value.path == urls[2] and remote.value.code == local.value.code
    assert str(remote.value) == str(local.value).replace(repr(files[2].path), repr(urls[2]))

    image_file(os.path.dirname(files[2].path), "f2.qvt", RAW, -4, nx=12, ny=10, nz=3)
    with pytest.raises(ValueError, match=r"^%r is 12x10 uint16, but the stack is 24x10 uint16" % urls[2]):
        array.compute(scheduler="threads")

    gone = qvt.dask.read_stack(urls[:1] + [served + "none.qvt"])
    with pytest.raises(qvt.CannotOpenError) as missing:
        gone.compute(scheduler="threads")
    assert missing.value.errno == errno.ENOENT and missing.value.path == served + "none.qvt"
    with pytest.raises(qvt.CannotOpenError):
        qvt.dask.read_stack([served + "none.qvt"])  # the first file is read at once
    with pytest.raises(ValueError, match="no file matches"):
        qvt.dask.read_stack(served + "none*.qvt")


class _Misbehaving(http.server.BaseHTTPRequestHandler):
    """A server that answers a GET of any file with `content` (the server's)
    as its mode says: "stall" sends nothing, "stall in the body" sends the
    headers and part of the body then waits, "cut short" sends part of the
    body and closes."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        mode, content, release = self.server.mode, self.server.content, self.server.release
        if mode == "stall":
            release.wait(30)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        self.wfile.write(content[:len(content) // 2])
        self.wfile.flush()
        if mode == "stall in the body":
            release.wait(30)
        self.close_connection = True


@pytest.fixture
def misbehaving(files):
    """A misbehaving server of the first file's bytes: a function of its
    mode giving its URL."""
    pytest.importorskip("aiohttp", reason="python3-aiohttp is not installed: the tests over HTTP are skipped")
    servers = []

    def serve(mode):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Misbehaving)
        server.daemon_threads = True
        server.mode, server.release = mode, threading.Event()
        with open(files[0].path, "rb") as content:
            server.content = content.read()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return "http://127.0.0.1:%d/bad.qvt" % server.server_address[1]

    yield serve
    for server in servers:
        server.release.set()
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("mode, code", [("stall", errno.ETIMEDOUT), ("stall in the body", errno.ETIMEDOUT),
                                        ("cut short", errno.EIO)])
def test_http_faults_name_the_url_within_the_timeout(files, served, misbehaving, mode, code):
    bad = misbehaving(mode)
    good = url_of(served, files[1])
    for build in (lambda: qvt.dask.read_stack([bad], timeout=1),  # the first file, read at once
                  lambda: qvt.dask.read_stack([good, bad], timeout=1).compute(scheduler="threads")):
        began = time.monotonic()
        with pytest.raises(qvt.CannotOpenError) as raised:
            build()
        # Within the timeout of 1 s, give or take a loaded machine: not the
        # 300 s of aiohttp's own.
        assert time.monotonic() - began < 20
        assert raised.value.errno == code and raised.value.filename == bad
        assert bad in str(raised.value)
    with pytest.raises(ValueError, match="timeout"):
        qvt.dask.read_stack([bad], timeout=0)


def test_local_paths_and_urls_do_not_mix(files, in_memory):
    with pytest.raises(ValueError, match="all local paths or all URLs"):
        qvt.dask.read_stack([files[0].path, url_of(in_memory, files[1])])
    with pytest.raises(ValueError, match="all local paths or all URLs"):
        qvt.dask.read_stack([url_of(in_memory, files[1]), files[0].path])


def test_file_urls_are_local_reads(files, fetches):
    array = qvt.dask.read_stack(["file://" + f.path for f in files])
    assert numpy.array_equal(array.compute(scheduler="threads"), expected_of(files))
    assert not fetches


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_http_on_a_distributed_cluster(files, served):
    distributed = pytest.importorskip(
        "distributed", reason="python3-distributed is not installed: the dask.distributed test is skipped")
    expected = expected_of(files)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster):
        array = qvt.dask.read_stack(served + "*.qvt", chunk_bytes=1)
        assert numpy.array_equal(array.compute(), expected)
        total = array.sum(dtype=numpy.uint64).compute()
        assert int(total) == int(expected.sum(dtype=numpy.uint64))


def test_without_fsspec(files):
    script = textwrap.dedent("""
        import sys
        import dask.array                     # which needs fsspec itself, in Dask 2022
        sys.modules["fsspec"] = None          # import fsspec fails from here on
        import qvt.dask
        assert qvt.dask.read_stack([%r]).shape == (3, 10, 24)
        try:
            qvt.dask.read_stack("memory://run/*.qvt")
        except ImportError as error:
            print(error)
    """ % files[0].path)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert "fsspec, which is not installed (Debian: python3-fsspec" in done.stdout
