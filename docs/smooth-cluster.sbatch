#!/bin/bash
# A Slurm batch job for dorvelune-geo-mpi: one rank per node, each smoothing
# its band of lines on every core of its node; rank 0 also writes OUT.tif.
# The DEM, the rivers and OUT.tif's directory must be on a file system that
# every node sees.
#
#   sbatch docs/smooth-cluster.sbatch DEM.tif RIVERS.gpkg OUT.tif
#
#SBATCH --job-name=dorvelune-smooth
#SBATCH --nodes=8
#SBATCH --ntasks-per-node=1
#SBATCH --exclusive
#SBATCH --time=02:00:00
#SBATCH --output=dorvelune-smooth-%j.log
set -euo pipefail

dem=$1 rivers=$2 out=$3

# srun starts the ranks through PMIx (Debian's OpenMPI is built with it);
# --cpu-bind=none leaves each rank's threads free over the whole node.
# Where the site's Slurm has no PMIx, `mpirun -q --bind-to none
# dorvelune-geo-mpi ...` in this script starts the same ranks on the nodes of
# the allocation.
srun --mpi=pmix --cpu-bind=none \
  dorvelune-geo-mpi smooth -q "$dem" "$out" -n 5 --rivers "$rivers" --threads "$SLURM_CPUS_ON_NODE"
