// How a rank's failure becomes the job's one line. A failed allocation
// says what the rank was doing when memory ran out (ulimit -v, a node's
// memory shared by its ranks), as any other failure says its reason.
#pragma once

#include <exception>
#include <string>

// "out of memory while DOING on rank RANK" for a failed allocation;
// otherwise the failure's own reason (see reason_of).
std::string failure_text(const std::exception &error, const std::string &doing, int rank);

// The last way out, for a failure where the other ranks wait for this one
// in the middle of an exchange that it can no longer finish: prints
// `message` as the job's line and ends every rank of the job (status 1).
// Rank 0's temporary output goes with its process, as on any signal.
[[noreturn]] void abort_job(const std::string &message);
[[noreturn]] void abort_job(const char *message);

// A failure GDAL cannot return from (its allocator's), and memory that
// `new` cannot have anywhere, end the job so, with "out of memory on rank
// RANK", never an abort: thrown through GDAL, std::bad_alloc would leave a
// dataset's lock taken by a thread that then ends, and the rank would hang
// as it closes the dataset.
void abort_job_on_gdal_fatal(int rank);
