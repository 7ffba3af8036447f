"""dorvelune.smooth on a dask.distributed cluster of processes: the bands
run in the workers and give the cells of the in-memory smoothing."""

import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster

import dorvelune


def test_a_cluster_of_processes_gives_the_cells_in_memory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(3)
    dem = rng.integers(-5000, 9000, size=(400, 230), dtype=np.int32)
    mask = rng.integers(0, 2, size=dem.shape, dtype=np.uint8)
    expected = dorvelune.smooth(dem, 9, mask)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      local_directory=str(tmp_path)) as cluster, Client(cluster) as client:
        result = dorvelune.smooth(da.from_array(dem, chunks=(37, 100)), 9, da.from_array(mask, chunks=50))
        cells = client.compute(result).result()
    assert np.array_equal(cells, expected)
