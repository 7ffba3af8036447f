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
    """The nodata value that rioxarray (and netCDF's conventions) keep: the
    _FillValue of the attributes or of the encoding, None without one."""
    for where in (dem.attrs, dem.encoding):
        for name in ("_FillValue", "missing_value"):
            if where.get(name) is not None:
                return where[name]
    return None
