"""Benchmark (not a test): qvt.dask.read_stack against qvt.dask as it was at
commit 3fc2768, against a loop of qvt.read and against a thread pool of it.

    PYTHONPATH=build/python:build/python/tests \\
        /usr/bin/python3 hosts/python/bench/bench_dask.py [--workers 5] [--repeats 5] [--folder DIR] \\
        [--only big|small|cluster|nanny|workers|zarr] [--chunk-bytes N] [--cluster-workers 8] \\
        [--worker-counts 1,2,4,8] [--saturation inf] [--chunks-per-worker N]

Two sets of files, written with the project's writer (the test module
_qvt_test_writer of the build tree), 16-bit pixels of a smooth background
with noise of +-20 (fixed seeds):

big    20 zlib files (level 6) of 64 planes of 1024 x 1024 (some 1.5 GB on
       disk): read_stack(...).sum().compute() on the threaded scheduler,
       against the same with the old module, which reads each plane by
       qvt.read(path, planes=[plane]) and so decodes each file from its
       start for every plane; against a loop of qvt.read on one thread,
       divided by the number of workers; and against a thread pool of
       qvt.read of as many threads, summing each file.
small  2,000 one-plane files of 256 x 192, raw and zlib: the time to build
       the stack against a loop of qvt.read, and compute() and
       sum().compute() against a thread pool of qvt.read of as many threads
       as the scheduler's workers (stacking the planes, or summing each).

cluster 200 one-plane files of 1024 x 1024, zlib and raw:
       read_stack(...).sum() on a LocalCluster of --cluster-workers worker
       processes of one thread, against a plain loop of qvt.read summing
       each file; and on the threaded scheduler of as many threads, against
       a thread pool of as many threads doing the loop's work.

nanny  qvt.read of one file of 1024 x 1024 (raw, zlib), 200 times in a
       process, in processes with and without the MALLOC_TRIM_THRESHOLD_
       that Dask's nanny gives its workers: the median time of a read and
       the page faults per read.

workers 200 one-plane files of 1024 x 1024, zlib and raw, and 5,000 raw
       files of 64 x 64: a mean per plane and a max projection of
       read_stack(...) (built in each run, default chunks) on clusters of
       a `dask scheduler` on 127.0.0.1 and separate `dask worker --nthreads
       1` processes under their nannies, for each of --worker-counts (all
       started at once, in a folder of their own), against a plain loop of
       qvt.read on one thread, a thread pool of 8 doing the same, and 8
       processes doing it without Dask (what the machine gives 8 processes,
       under the nanny's MALLOC_TRIM_THRESHOLD_), and the time of
       read_stack alone; the load average beside each set.
       --saturation sets the scheduler's worker-saturation,
       --chunks-per-worker the default chunks' qvt.dask.CHUNKS_PER_WORKER.

zarr   200 one-plane zlib files of 1024 x 1024, and 5,000 raw files of
       64 x 64: qvt.xarray.to_ngff_zarr of an open_stack on the threaded
       scheduler and on a LocalCluster of --cluster-workers one-thread
       worker processes, against a loop on one thread that writes the same
       arrays by hand (qvt.read of each file into a zarr array of the same
       chunks and compressor, a chunk at a time, and the files' source,
       date and time); the time of open_stack (every file's header) apart;
       the tasks of the write and the store's files per chunk.  Each store is written afresh into --folder (or the
       temporary folder) and removed.

The files are read from the page cache (once as warm-up); each figure is
the median of the runs.  With --folder the files are kept there and reused.
"""

import argparse
import concurrent.futures
import importlib.machinery
import os
import statistics
import sys
import tempfile
import time
import types

import numpy

import _qvt_test_writer as writer
import qvt
import qvt.dask

RAW, COMPRESSED = 0, 2


def old_module():
    """The old qvt.dask, loaded as a module of the package qvt."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dask_3fc2768.py")
    module = types.ModuleType("qvt._dask_3fc2768")
    module.__package__ = "qvt"  # for its relative imports
    importlib.machinery.SourceFileLoader(module.__name__, path).exec_module(module)
    return module


def pixels_of(rng, nx, ny, planes):
    lines = numpy.arange(ny * planes, dtype=numpy.int32)[:, numpy.newaxis]
    background = 1000 + (lines % ny) // 8 + numpy.arange(nx, dtype=numpy.int32)[numpy.newaxis] // 8
    return (background + rng.integers(-20, 21, size=(ny * planes, nx), dtype=numpy.int32)).astype(numpy.uint16)


def write_files(folder, prefix, count, encoding, nx, ny, planes):
    paths = [os.path.join(folder, "%s%04d.qvt" % (prefix, index)) for index in range(count)]
    if all(os.path.exists(path) for path in paths):
        return paths
    for index, path in enumerate(paths):
        pixels = pixels_of(numpy.random.default_rng(index), nx, ny, planes)
        data = writer.raw_words(pixels) if encoding == RAW else writer.compressed(writer.pixel_bytes(pixels), 6)
        with open(path + ".part", "wb") as out:
            out.write(writer.header(encoding, -4, nx, ny, planes) + data)
        os.replace(path + ".part", path)
    return paths


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def median_times(runs, repeats):
    """Each run of `runs` (name: function) `repeats` times, in turn, after a
    warm-up: the median time of each, and its result."""
    times = {name: [] for name in runs}
    results = {name: run() for name, run in runs.items()}
    for _ in range(repeats):
        for name, run in runs.items():
            elapsed, results[name] = timed(run)
            times[name].append(elapsed)
    return {name: statistics.median(values) for name, values in times.items()}, results


def big(folder, workers, repeats, chunk_bytes):
    paths = write_files(folder, "big", 20, COMPRESSED, 1024, 1024, 64)
    old = old_module()
    on_threads = dict(scheduler="threads", num_workers=workers)
    pool = concurrent.futures.ThreadPoolExecutor(workers)

    def loop_read():
        for path in paths:
            qvt.read(path)
        return None

    def loop_sum():
        return sum(int(qvt.read(path).data.sum(dtype=numpy.uint64)) for path in paths)

    def pool_sum():
        return sum(pool.map(lambda path: int(qvt.read(path).data.sum(dtype=numpy.uint64)), paths))

    def stack_sum():
        return int(qvt.dask.read_stack(paths, chunk_bytes=chunk_bytes).sum(dtype=numpy.uint64).compute(**on_threads))

    times, results = median_times(dict(loop_read=loop_read, loop_sum=loop_sum, pool_sum=pool_sum, new=stack_sum),
                                  repeats)
    pool.shutdown()
    assert results["new"] == results["loop_sum"] == results["pool_sum"]
    old_time, old_total = timed(lambda: int(old.read_stack(paths).sum(dtype=numpy.uint64).compute(**on_threads)))
    assert old_total == results["new"]
    disk = sum(os.path.getsize(path) for path in paths)
    print("big: 20 zlib files of 64 planes of 1024 x 1024 (%.2f GB on disk), %d workers" % (disk / 1e9, workers))
    print("  read_stack(...).sum().compute(), this module:  %8.3f s" % times["new"])
    print("  the same, module of 3fc2768 (one run):         %8.3f s   %.1f x slower" % (
        old_time, old_time / times["new"]))
    print("  loop of qvt.read, one thread:                  %8.3f s   this module: %.3f x the loop / %d" % (
        times["loop_read"], times["new"] / (times["loop_read"] / workers), workers))
    print("  loop of qvt.read and data.sum(), one thread:   %8.3f s   this module: %.3f x the loop / %d" % (
        times["loop_sum"], times["new"] / (times["loop_sum"] / workers), workers))
    print("  thread pool of qvt.read and data.sum():        %8.3f s   this module: %.3f x the pool" % (
        times["pool_sum"], times["new"] / times["pool_sum"]))


def small(folder, workers, repeats, chunk_bytes):
    on_threads = dict(scheduler="threads", num_workers=workers)
    for encoding, name in ((RAW, "raw"), (COMPRESSED, "zlib")):
        paths = write_files(folder, "small-%s" % name, 2000, encoding, 256, 192, 1)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:

            def loop():
                return [qvt.read(path) for path in paths]

            def build():
                return qvt.dask.read_stack(paths, chunk_bytes=chunk_bytes)

            def pool_stack():
                return numpy.stack([image.data for image in pool.map(qvt.read, paths)])

            def pool_sum():
                return sum(pool.map(lambda path: int(qvt.read(path).data.sum(dtype=numpy.uint64)), paths))

            def stack_compute():
                return build().compute(**on_threads)

            def stack_sum():
                return int(build().sum(dtype=numpy.uint64).compute(**on_threads))

            times, results = median_times(dict(loop=loop, build=build, pool_stack=pool_stack, pool_sum=pool_sum,
                                               compute=stack_compute, sum=stack_sum), repeats)
        assert numpy.array_equal(results["compute"], results["pool_stack"])
        assert results["sum"] == results["pool_sum"]
        chunks = len(results["build"].chunks[0])
        print("small: 2000 %s files of 256 x 192, %d chunks, %d workers" % (name, chunks, workers))
        print("  loop of qvt.read, one thread:     %7.4f s" % times["loop"])
        print("  read_stack(paths), to build:      %7.4f s   %.4f x the loop" % (
            times["build"], times["build"] / times["loop"]))
        print("  thread pool, stacking the planes: %7.4f s" % times["pool_stack"])
        print("  read_stack(...).compute():        %7.4f s   %.2f x as fast as the pool" % (
            times["compute"], times["pool_stack"] / times["compute"]))
        print("  thread pool, summing each:        %7.4f s" % times["pool_sum"])
        print("  read_stack(...).sum().compute():  %7.4f s   %.2f x as fast as the pool" % (
            times["sum"], times["pool_sum"] / times["sum"]))


def cluster(folder, repeats, chunk_bytes, cluster_workers):
    """200 one-plane files of 1024 x 1024, zlib and raw: read_stack(...).sum()
    on a LocalCluster of one-thread worker processes and on the threaded
    scheduler, against a plain loop and a thread pool of qvt.read, each
    summing every file.  Interleaved: each round runs every one once."""
    import warnings

    from dask.distributed import Client, LocalCluster

    # The threaded scheduler is asked for by name while the client is there.
    warnings.filterwarnings("ignore", "Running on a single-machine scheduler")

    with LocalCluster(n_workers=cluster_workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as local, Client(local) as client:
        for encoding, name in ((COMPRESSED, "zlib"), (RAW, "raw")):
            paths = write_files(folder, "cluster-%s" % name, 200, encoding, 1024, 1024, 1)
            pool = concurrent.futures.ThreadPoolExecutor(cluster_workers)

            def loop_sum():
                return sum(int(qvt.read(path).data.sum(dtype=numpy.uint64)) for path in paths)

            def pool_sum():
                return sum(pool.map(lambda path: int(qvt.read(path).data.sum(dtype=numpy.uint64)), paths))

            def stack():
                return qvt.dask.read_stack(paths, chunk_bytes=chunk_bytes).sum(dtype=numpy.uint64)

            def on_cluster():
                return int(client.compute(stack()).result())

            def on_threads():
                return int(stack().compute(scheduler="threads", num_workers=cluster_workers))

            runs = dict(loop=loop_sum, pool=pool_sum, cluster=on_cluster, threads=on_threads)
            times = {run: [] for run in runs}
            results = {run: function() for run, function in runs.items()}  # warm-up
            for _ in range(repeats):
                for run, function in runs.items():
                    elapsed, results[run] = timed(function)
                    times[run].append(elapsed)
            pool.shutdown()
            assert len(set(results.values())) == 1, results
            median = {run: statistics.median(values) for run, values in times.items()}
            speedup = statistics.median([a / b for a, b in zip(times["loop"], times["cluster"])])
            threads = statistics.median([a / b for a, b in zip(times["pool"], times["threads"])])
            print("cluster: 200 %s files of 1024 x 1024, %d rounds" % (name, repeats))
            print("  plain loop of qvt.read and data.sum():        %7.3f s" % median["loop"])
            print("  LocalCluster, %d workers of one thread:        %7.3f s   %.2f x as fast as the loop" % (
                cluster_workers, median["cluster"], speedup))
            print("  thread pool of %d, qvt.read and data.sum():    %7.3f s" % (cluster_workers, median["pool"]))
            print("  threaded scheduler, %d threads:                %7.3f s   %.2f x as fast as the pool" % (
                cluster_workers, median["threads"], threads))


READS_IN_A_LOOP = """
import resource, sys, time
import qvt
path, count = sys.argv[1], int(sys.argv[2])
for _ in range(5):
    qvt.read(path)
times, before = [], resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(count):
    start = time.perf_counter()
    qvt.read(path)
    times.append(time.perf_counter() - start)
times.sort()
print(times[len(times) // 2], (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / count)
"""


def nanny(folder, repeats):
    """qvt.read of one file of 1024 x 1024 in a loop, in a process of its
    own with and without the nanny's MALLOC_TRIM_THRESHOLD_=65536, by
    turns: the median time of a read and the page faults per read."""
    import subprocess

    for name, encoding in (("raw", RAW), ("zlib", COMPRESSED)):
        path = write_files(folder, "cluster-%s" % name, 1, encoding, 1024, 1024, 1)[0]
        measured = {False: [], True: []}
        for _ in range(repeats):
            for trimmed in (False, True):
                environment = dict(os.environ)
                environment.pop("MALLOC_TRIM_THRESHOLD_", None)
                if trimmed:
                    environment["MALLOC_TRIM_THRESHOLD_"] = "65536"
                done = subprocess.run([sys.executable, "-c", READS_IN_A_LOOP, path, "200"], env=environment,
                                      capture_output=True, text=True, check=True)
                measured[trimmed].append([float(value) for value in done.stdout.split()])
        print("nanny: qvt.read of a %s file of 1024 x 1024, 200 reads a process, %d processes, load %.1f" % (
            name, repeats, os.getloadavg()[0]))
        for trimmed in (False, True):
            print("  %-34s %6.3f ms a read, %6.1f page faults" % (
                "MALLOC_TRIM_THRESHOLD_=65536:" if trimmed else "the C library's own thresholds:",
                1e3 * statistics.median(time for time, _ in measured[trimmed]),
                statistics.median(faults for _, faults in measured[trimmed])))


def mean_and_maximum(paths, size):
    """The means of the files' pixels and the maximum of every pixel over
    them, reading one file after the other."""
    means = numpy.empty(len(paths))
    projection = numpy.zeros((size, size), numpy.uint16)
    for index, path in enumerate(paths):
        data = qvt.read(path).data
        means[index] = data.mean()
        numpy.maximum(projection, data, out=projection)
    return means, projection


def combined(parts):
    """The means and maximum of parts of files given by mean_and_maximum."""
    parts = list(parts)
    return numpy.concatenate([means for means, _ in parts]), numpy.maximum.reduce([maximum for _, maximum in parts])


class WorkerProcesses:
    """A `dask scheduler` on 127.0.0.1 and `count` separate `dask worker
    --nthreads 1` processes, each under its nanny as Dask starts it, in a
    folder of their own (so that the files are read by absolute path);
    stopped when left."""

    def __init__(self, folder, count, saturation=None):
        import shutil
        import subprocess

        self.folder = os.path.join(folder, "cluster-%d" % count)
        os.makedirs(self.folder, exist_ok=True)
        address_file = os.path.join(self.folder, "scheduler.json")
        if os.path.exists(address_file):
            os.remove(address_file)
        dask_command = [shutil.which("dask") or "dask"]
        # The workers import qvt as this process does, from any folder.
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
            os.path.abspath(path) for path in os.environ.get("PYTHONPATH", "").split(os.pathsep) if path))
        if saturation is not None:
            # How many tasks per thread the scheduler sends a worker ahead
            # (Dask's default 1.1: one queued beside the running one).
            environment["DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION"] = saturation
        quiet = dict(cwd=self.folder, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes = [subprocess.Popen(dask_command + [
            "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file", address_file],
            **quiet)]
        for _ in range(200):
            if os.path.exists(address_file):
                break
            time.sleep(0.05)
        self.processes += [subprocess.Popen(dask_command + [
            "worker", "--scheduler-file", address_file, "--nthreads", "1", "--host", "127.0.0.1",
            "--no-dashboard", "--local-directory", self.folder], **quiet) for _ in range(count)]
        self.address_file = address_file
        self.count = count

    def client(self):
        from dask.distributed import Client

        client = Client(scheduler_file=self.address_file, set_as_default=False)
        client.wait_for_workers(self.count, timeout=120)
        return client

    @staticmethod
    def forget(client):
        """Waits until the scheduler holds no task, so that the next run
        computes every chunk again rather than find the last run's."""
        while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
            time.sleep(0.005)

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in reversed(self.processes):
            process.wait(timeout=60)


def workers(folder, repeats, counts, saturation=None):
    """A mean per plane and a max projection of each set of files on a
    cluster of separate worker processes of one thread each (every count of
    `counts` at once, idle but for its turn), against a plain loop of
    qvt.read on one thread and a thread pool of 8; interleaved: each round
    runs every one once; the medians of `repeats` rounds."""
    import dask.array

    sets = [("zlib", write_files(folder, "cluster-zlib", 200, COMPRESSED, 1024, 1024, 1), 1024),
            ("raw", write_files(folder, "cluster-raw", 200, RAW, 1024, 1024, 1), 1024),
            ("raw", write_files(folder, "small-raw64-", 5000, RAW, 64, 64, 1), 64)]
    clusters = [WorkerProcesses(folder, count, saturation) for count in counts]
    try:
        clients = [cluster.client() for cluster in clusters]
        pool = concurrent.futures.ThreadPoolExecutor(8)
        # What the machine gives 8 processes without Dask: each a plain loop
        # over an eighth of the files, under the nanny's MALLOC_TRIM_THRESHOLD_.
        os.environ["MALLOC_TRIM_THRESHOLD_"] = "65536"
        import multiprocessing

        processes = concurrent.futures.ProcessPoolExecutor(8, mp_context=multiprocessing.get_context("forkserver"))
        del os.environ["MALLOC_TRIM_THRESHOLD_"]
        for name, paths, size in sets:

            def loop():
                return mean_and_maximum(paths, size)

            def parts_of(count):
                step = -(-len(paths) // count)
                return [paths[start:start + step] for start in range(0, len(paths), step)]

            def on_pool():
                return combined(pool.map(mean_and_maximum, parts_of(32), [size] * 32))  # four groups a thread

            def on_processes():
                return combined(processes.map(mean_and_maximum, parts_of(8), [size] * 8))

            def on_cluster(client):
                def run():
                    with client.as_current():  # the stack's chunks for its workers
                        stack = qvt.dask.read_stack(paths)
                    means, projection = client.compute([stack.mean(axis=(1, 2)), stack.max(axis=0)], sync=True)
                    return means, projection
                return run

            def build():
                with clients[-1].as_current():
                    return qvt.dask.read_stack(paths)

            def no_files():
                # Dask's own share: the same reductions over chunks of the
                # stack's, made with no file read.
                stack = build()
                zeros = dask.array.zeros(stack.shape, chunks=stack.chunks, dtype=stack.dtype)
                return clients[-1].compute([zeros.mean(axis=(1, 2)), zeros.max(axis=0)], sync=True)

            runs = dict(loop=loop, pool=on_pool, processes=on_processes, build=build, no_files=no_files)
            runs.update(("%d workers" % cluster.count, on_cluster(client)) for cluster, client in zip(clusters, clients))
            expected = loop()
            for run, function in runs.items():  # warm-up, and the same results
                if run in ("build", "no_files"):
                    continue
                means, projection = function()
                assert numpy.allclose(means, expected[0], rtol=1e-12, atol=0), run
                assert numpy.array_equal(projection, expected[1]), run
            for client in clients:
                WorkerProcesses.forget(client)
            times = {run: [] for run in runs}
            loads = [os.getloadavg()[0]]
            for _ in range(repeats):
                for run, function in runs.items():
                    elapsed, _ = timed(function)
                    times[run].append(elapsed)
                    for client in clients:
                        WorkerProcesses.forget(client)
                loads.append(os.getloadavg()[0])
            median = {run: statistics.median(values) for run, values in times.items()}

            def speedup(run, over="loop"):
                return statistics.median([a / b for a, b in zip(times[over], times[run])])

            chunks = len(build().chunks[0])
            print("workers: %d %s files of %d x %d, mean per plane and max projection, %d rounds, load %.1f to %.1f%s"
                  % (len(paths), name, size, size, repeats, min(loads), max(loads),
                     ", worker-saturation %s" % saturation if saturation else ""))
            print("  plain loop of qvt.read, one thread:   %7.3f s" % median["loop"])
            print("  thread pool of 8:                     %7.3f s   %.2f x the loop" % (median["pool"], speedup("pool")))
            print("  8 processes of a plain loop, no Dask: %7.3f s   %.2f x the loop" % (
                median["processes"], speedup("processes")))
            for cluster in clusters:
                run = "%d workers" % cluster.count
                print("  %d worker process%s of one thread:   %7.3f s   %.2f x the loop, %.2f x 1 worker%s" % (
                    cluster.count, "es" if cluster.count > 1 else "  ", median[run], speedup(run),
                    speedup(run, "%d workers" % counts[0]),
                    ", %d chunks" % chunks if cluster.count == counts[-1] else ""))
            print("  of which read_stack, to build:       %7.3f s" % median["build"])
            print("  the same on %d workers without files: %7.3f s   (its chunks of zeros)" % (
                counts[-1], median["no_files"]))
        pool.shutdown()
        processes.shutdown()
        for client in clients:
            client.close()
    finally:
        for cluster in clusters:
            cluster.stop()


def zarr_stores(folder, repeats, cluster_workers):
    """to_ngff_zarr of a stack against a hand-written loop that writes the
    same array, on threads and on a LocalCluster; interleaved rounds."""
    import shutil
    import warnings

    import xarray  # noqa: F401 (the engine's module needs it)
    import zarr
    from dask.distributed import Client, LocalCluster

    import qvt.xarray
    from qvt import _ngff

    warnings.filterwarnings("ignore", "Running on a single-machine scheduler")

    def store_files(store):
        return sum(len(names) for _, _, names in os.walk(store))

    with LocalCluster(n_workers=cluster_workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as local, Client(local) as client:
        for count, encoding, size, name in ((200, COMPRESSED, 1024, "zlib"), (5000, RAW, 64, "raw")):
            paths = write_files(folder, "zarr-%s" % name, count, encoding, size, size, 1)
            target = os.path.join(folder, "bench.zarr")

            def fresh():
                shutil.rmtree(target, ignore_errors=True)

            # The chunks to_ngff_zarr makes: files of small planes share one.
            per_chunk = _ngff.files_per_chunk(count, size * size * 2, 1)

            def loop():
                fresh()
                group = zarr.open_group(target, mode="w")
                array = group.create("intensity", shape=(1, count, 1, size, size),
                                     chunks=(1, per_chunk, 1, size, size), dtype="<u2",
                                     compressor=_ngff._COMPRESSOR, dimension_separator="/")
                dates, times = [], []
                for start in range(0, count, per_chunk):
                    images = [qvt.read(path) for path in paths[start:start + per_chunk]]
                    array[0, start:start + len(images), 0] = numpy.stack([image.data for image in images])
                    dates += [image.date for image in images]
                    times += [image.time for image in images]
                for key, values in (("source", paths), ("date", dates), ("time", times)):
                    group.array(key, numpy.array(values), chunks=(count,), compressor=None)
                return None

            import dask

            stack = qvt.xarray.open_stack(paths)

            def on_threads():
                fresh()
                with dask.config.set(scheduler="threads", num_workers=cluster_workers):
                    qvt.xarray.to_ngff_zarr(stack, target)

            def on_cluster():
                fresh()
                qvt.xarray.to_ngff_zarr(stack, target)

            def build():
                return qvt.xarray.open_stack(paths)

            runs = dict(loop=loop, threads=on_threads, cluster=on_cluster, build=build)
            for run in runs.values():  # warm-up
                run()
            times = {run: [] for run in runs}
            for _ in range(repeats):
                for run, function in runs.items():
                    elapsed, _ = timed(function)
                    times[run].append(elapsed)
            tasks = len(qvt.xarray.to_ngff_zarr(qvt.xarray.open_stack(paths), target + "-graph",
                                                compute=False).dask)
            files = store_files(target)
            fresh()
            median = {run: statistics.median(values) for run, values in times.items()}
            ratio = {run: statistics.median([a / b for a, b in zip(times["loop"], times[run])])
                     for run in ("threads", "cluster")}
            chunks = -(-count // per_chunk)
            print("zarr: to_ngff_zarr of %d one-plane %s files of %d x %d, %d rounds, %d chunks, %d tasks, "
                  "%.3f store files per chunk" % (count, name, size, size, repeats, chunks, tasks, files / chunks))
            print("  loop on one thread, the store by hand:   %7.3f s" % median["loop"])
            print("  open_stack(paths), its headers:          %7.3f s   (before either write below)" % median["build"])
            print("  threaded scheduler, %d threads:           %7.3f s   %.2f x as fast as the loop" % (
                cluster_workers, median["threads"], ratio["threads"]))
            print("  LocalCluster, %d workers of one thread:   %7.3f s   %.2f x as fast as the loop" % (
                cluster_workers, median["cluster"], ratio["cluster"]))
        del client


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workers", type=int, default=5, help="the scheduler's threads (5 share 20 files evenly)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--folder", help="where to keep the files (default: a temporary folder, removed)")
    parser.add_argument("--only", choices=("big", "small", "cluster", "nanny", "workers", "zarr"))
    parser.add_argument("--worker-counts", default="1,2,4,8", help="the worker processes of --only workers")
    parser.add_argument("--saturation", help="the scheduler's worker-saturation for --only workers (default Dask's)")
    parser.add_argument("--chunks-per-worker", type=int, help="qvt.dask.CHUNKS_PER_WORKER (default the module's)")
    parser.add_argument("--cluster-workers", type=int, default=8, help="the LocalCluster's one-thread workers")
    parser.add_argument("--chunk-bytes", type=int, help="read_stack's chunk_bytes (default: its default)")
    options = parser.parse_args()
    if options.chunks_per_worker:
        qvt.dask.CHUNKS_PER_WORKER = options.chunks_per_worker
    print("qvt %s, %d cores, read_stack's chunk_bytes %d" % (
        qvt.__version__, os.cpu_count(), options.chunk_bytes or qvt.dask.DEFAULT_CHUNK_BYTES))
    with tempfile.TemporaryDirectory(prefix="qvt-bench-dask-") as scratch:
        folder = options.folder or scratch
        os.makedirs(folder, exist_ok=True)
        if options.only in (None, "small"):
            small(folder, options.workers, options.repeats, options.chunk_bytes)
        if options.only in (None, "big"):
            big(folder, options.workers, options.repeats, options.chunk_bytes)
        if options.only in (None, "cluster"):
            cluster(folder, options.repeats, options.chunk_bytes, options.cluster_workers)
        if options.only in (None, "nanny"):
            nanny(folder, options.repeats)
        if options.only in (None, "workers"):
            workers(folder, options.repeats, [int(count) for count in options.worker_counts.split(",")],
                    options.saturation)
        if options.only in (None, "zarr"):
            zarr_stores(folder, options.repeats, options.cluster_workers)
    print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
