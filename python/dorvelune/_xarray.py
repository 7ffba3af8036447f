"""dorvelune.smooth on xarray DataArrays: the cells smoothed as those of its
numpy or dask array, the coordinates, attributes and encoding (rioxarray's
CRS, transform and nodata among them) carried to the result."""


def smooth(dem, window, mask, mask_code, nodata, rounding, threads, cells):
    import xarray

    if isinstance(mask, xarray.DataArray):
        mask = mask.data
    if nodata is None:
        nodata = nodata_of(dem)
    return dem.copy(data=cells(dem.data, window, mask, mask_code, nodata, rounding, threads))


def nodata_of(dem):
    """The nodata value of cells that hold it, as rioxarray and netCDF's
    conventions keep it: _FillValue (or missing_value) in the attributes.
    One in the encoding only is that of cells already made NaN (rioxarray's
    masked=True), which stay NaN."""
    for name in ("_FillValue", "missing_value"):
        if dem.attrs.get(name) is not None:
            return dem.attrs[name]
    return None
