/*
 * Ties MPI's start and finalize to one object's life, reading rank and job size once.
 */
#include "mpi_session.h"

#include <mpi.h>

MpiSession::MpiSession(int &argc, char **&argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks_);
}

MpiSession::~MpiSession() { MPI_Finalize(); }
