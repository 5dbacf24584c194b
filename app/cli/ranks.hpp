#pragma once
// The processes of one run of the command. Without a launcher there is one, and nothing of
// MPI is started. Under mpirun (or srun with PMIx) rank 0 leads: it reads the files, draws
// the seed, and sends every clustering to the others as a job: the rows, the parameters
// and the seed. Each rank runs its share of the tries (or of the steps of a run over eps)
// with the same per-try generators as one process would, on all its cores; one reduction
// picks the best try (greatest quality, lowest index on a tie), and only the winner's
// numbering travels, to rank 0. The result is therefore the one process's, bit for bit.
//
// While a job runs, every rank's main thread watches over it and the clustering runs on
// another: a stop asked of any rank (a signal) is passed on to every other, which stops at
// its next try, so that rank 0 still writes the best try completed on any rank; and rank 0
// and the others tell each other every second that they are still there, so that a rank
// that stops answering (stopped, or its machine gone) ends the run with a message after
// the job's rank timeout instead of holding every other rank for ever.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mathmodel/find_patterns.hpp"
#include "mathmodel/sweep.hpp"

namespace tunnel::cli {

// What every rank needs to run its share of a clustering besides the rows.
struct clustering_job {
    double eps = 0.0;
    double h = 0.0;
    std::string tube_type;
    std::string type_of_clasterisation;
    std::int64_t try_times = 0;
    std::uint64_t seed = 0;
    unsigned threads = 0;  // per rank; 0: one per core
    std::uint32_t rank_timeout = 600;  // seconds without a word from a rank that end the run
};

// The tries [first, end) of `rank` among `size` ranks: contiguous blocks whose sizes
// differ by at most one.
struct try_share {
    std::int64_t first = 0, end = 0;
};
try_share share_of(std::int64_t try_times, int rank, int size);

// A failure that another rank has reported already: rank 0 ends with this status and says
// nothing more.
struct failed_elsewhere {
    int status = 1;
};

struct rank_watch;

class ranks {
public:
    // Starts MPI only when a launcher started this process. `stop_signal` holds the number
    // of a signal that asked this process to stop, or 0: written by the thread that takes
    // the signals, and by this object when another rank passes a stop on.
    ranks(int& argc, char**& argv, std::atomic<int>& stop_signal);
    // Rank 0 releases the others (or, leaving in the middle of a job, aborts them all);
    // then MPI ends.
    ~ranks();
    ranks(const ranks&) = delete;
    ranks& operator=(const ranks&) = delete;

    int rank() const { return rank_; }
    int size() const { return size_; }
    bool leader() const { return rank_ == 0; }

    // Ranks other than 0: serves the leader's jobs until it releases them. Returns the
    // exit status.
    int serve();

    // Rank 0: `rows` clustered with the tries shared among the ranks; `control` (may be
    // null) watches and stops rank 0's share.
    clustering_result cluster(const matrix& rows, const clustering_job& job, clustering_control* control);

    // Rank 0: the steps of a run over `eps_values` shared among the ranks; the points of
    // the steps completed, in order, up to the first that a stop ended.
    std::vector<sweep_point> sweep(const matrix& rows, std::span<const double> eps_values, const clustering_job& job,
                                   clustering_control* control);

private:
    bool mpi_ = false;
    int rank_ = 0;
    int size_ = 1;
    bool in_job_ = false;
    std::unique_ptr<rank_watch> watch_;
};

}  // namespace tunnel::cli
