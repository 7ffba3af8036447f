// The Bernstein window estimator: the smoothed value of one cell of the DEM
// plane, the value at that cell of the degree-n tensor-product Bezier surface
// whose control net is the (n + 1) x (n + 1) window of the DEM around it.
#pragma once

#include "weights.h"
#include "window.h"

double InterpolePointSpline(double x, double y, int n);
