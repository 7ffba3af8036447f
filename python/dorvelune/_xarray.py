"""dorvelune.smooth on xarray DataArrays: the cells smoothed as those of its
numpy or dask array, the coordinates, attributes and encoding (rioxarray's
CRS, transform and nodata among them) carried to the result."""


def smooth(dem, window, mask, mask_code, threads, cells):
    import xarray

    if isinstance(mask, xarray.DataArray):
        mask = mask.data
    return dem.copy(data=cells(dem.data, window, mask, mask_code, threads))
