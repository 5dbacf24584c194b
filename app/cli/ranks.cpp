// The ranks of a run: MPI started only under a launcher, the jobs sent from rank 0, the best try reduced.
#include "app/cli/ranks.hpp"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <thread>

#include "mathmodel/error.hpp"

namespace tunnel::cli {

namespace {

// Set by mpirun (Open MPI) and by launchers that speak PMIx (srun --mpi=pmix). A process
// started by hand has neither, and then MPI is never initialised: its start-up takes about
// a second and would start helper processes for nothing.
bool launched_by_mpi() {
    return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr || std::getenv("PMIX_RANK") != nullptr;
}

enum job_kind : std::int32_t { quit_job = 0, cluster_job = 1, sweep_job = 2 };

struct job_header {
    std::int32_t kind = quit_job;
    std::uint32_t threads = 0;
    std::uint64_t rows = 0, cols = 0, steps = 0;
    double eps = 0.0, h = 0.0;
    std::int64_t try_times = 0;
    std::uint64_t seed = 0;
    std::uint32_t rank_timeout = 600;
    char tube_type[16] = {};
    char type_of_clasterisation[16] = {};
};

void copy_text(char (&to)[16], const std::string& from, const char* what) {
    if (from.size() >= sizeof to) throw error(std::string("the ") + what + " \"" + from + "\" is too long to send");
    std::memcpy(to, from.data(), from.size());
}

job_header header_of(job_kind kind, const matrix& rows, const clustering_job& job, std::size_t steps) {
    job_header header;
    header.kind = kind;
    header.threads = job.threads;
    header.rows = rows.rows;
    header.cols = rows.cols;
    header.steps = steps;
    header.eps = job.eps;
    header.h = job.h;
    header.try_times = job.try_times;
    header.seed = job.seed;
    header.rank_timeout = job.rank_timeout;
    copy_text(header.tube_type, job.tube_type, "tube type");
    copy_text(header.type_of_clasterisation, job.type_of_clasterisation, "value type");
    return header;
}

clustering_job job_of(const job_header& header) {
    clustering_job job;
    job.eps = header.eps;
    job.h = header.h;
    job.tube_type.assign(header.tube_type, strnlen(header.tube_type, sizeof header.tube_type));
    job.type_of_clasterisation.assign(header.type_of_clasterisation,
                                      strnlen(header.type_of_clasterisation, sizeof header.type_of_clasterisation));
    job.try_times = header.try_times;
    job.seed = header.seed;
    job.threads = header.threads;
    job.rank_timeout = header.rank_timeout;
    return job;
}

}  // namespace

// ---- The watch over a job: stops passed on, and the word every second that a rank is there.
// Only the main thread of a rank calls MPI; the clustering runs on another while it watches.
struct rank_watch {
    MPI_Comm comm = MPI_COMM_NULL;  // of its own, so that its messages never meet a job's
    int rank = 0, size = 1;
    std::atomic<int>* signal = nullptr;
    bool announced = false;
    std::vector<int> stop_payload;           // one per rank, alive until each send completes
    std::vector<MPI_Request> stop_sends;
    // Within a job: whom this rank hears from (rank 0: every other; the others: rank 0).
    bool watching = false;
    std::uint32_t timeout = 600;
    clustering_control* control = nullptr;   // of the job under way
    std::chrono::steady_clock::time_point last_said;
    std::vector<std::chrono::steady_clock::time_point> last_heard;
    std::vector<MPI_Request> word_sends;
    int word_payload = 0;
};

namespace {

constexpr int stop_tag = 1, word_tag = 2;

rank_watch* the_watch = nullptr;  // of this process, set once MPI is up

bool listened_to(const rank_watch& watch, int other) {
    return other != watch.rank && (watch.rank == 0 || other == 0);
}

// Sends `payload` to `to` unless the last message there is still on its way (a rank that
// takes nothing does not make this one wait).
void send_small(rank_watch& watch, std::vector<MPI_Request>& requests, int to, int* payload, int tag) {
    MPI_Request& request = requests[static_cast<std::size_t>(to)];
    if (request != MPI_REQUEST_NULL) {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (!done) return;
    }
    MPI_Isend(payload, 1, MPI_INT, to, tag, watch.comm, &request);
}

// Looks at what came in and passes on what must go out; ends the run when a rank it listens
// to has said nothing for the timeout.
void look_around(rank_watch& watch) {
    int waiting = 0;
    MPI_Status status;
    for (;;) {
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, watch.comm, &waiting, &status);
        if (!waiting) break;
        int number = 0;
        MPI_Recv(&number, 1, MPI_INT, status.MPI_SOURCE, status.MPI_TAG, watch.comm, MPI_STATUS_IGNORE);
        if (status.MPI_TAG == stop_tag) {
            int none = 0;
            watch.signal->compare_exchange_strong(none, number);
        } else if (watch.watching) {
            watch.last_heard[static_cast<std::size_t>(status.MPI_SOURCE)] = std::chrono::steady_clock::now();
        }
    }
    if (const int number = watch.signal->load(); number != 0) {
        if (watch.control) watch.control->stop = true;
        if (!watch.announced) {
            watch.announced = true;
            for (int other = 0; other < watch.size; ++other) {
                if (other == watch.rank) continue;
                watch.stop_payload[static_cast<std::size_t>(other)] = number;
                send_small(watch, watch.stop_sends, other, &watch.stop_payload[static_cast<std::size_t>(other)],
                           stop_tag);
            }
        }
    }
    if (!watch.watching) return;
    const auto now = std::chrono::steady_clock::now();
    const auto every = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                                     std::chrono::seconds(watch.timeout) / 4);
    if (now - watch.last_said >= every) {
        watch.last_said = now;
        for (int other = 0; other < watch.size; ++other) {
            if (listened_to(watch, other)) send_small(watch, watch.word_sends, other, &watch.word_payload, word_tag);
        }
    }
    for (int other = 0; other < watch.size; ++other) {
        if (!listened_to(watch, other)) continue;
        if (now - watch.last_heard[static_cast<std::size_t>(other)] < std::chrono::seconds(watch.timeout)) continue;
        std::cerr << "tunnel-cluster" << (watch.rank == 0 ? std::string() : " (rank " + std::to_string(watch.rank) + ")")
                  << ": rank " << other << " has not answered for " << watch.timeout
                  << " s (--rank-timeout); the run is ended\n"
                  << std::flush;
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

// A job begins on this rank: every rank it listens to counts as heard from now.
void start_watching(std::uint32_t timeout, clustering_control* control) {
    rank_watch& watch = *the_watch;
    watch.timeout = std::max<std::uint32_t>(timeout, 1);
    watch.control = control;
    watch.watching = true;
    const auto now = std::chrono::steady_clock::now();
    watch.last_heard.assign(static_cast<std::size_t>(watch.size), now);
    watch.last_said = now - std::chrono::hours(1);
    look_around(watch);
}

void stop_watching() {
    the_watch->watching = false;
    the_watch->control = nullptr;
}

struct watching_job {
    watching_job(std::uint32_t timeout, clustering_control* control) { start_watching(timeout, control); }
    ~watching_job() { stop_watching(); }
};

// Waits for a non-blocking operation, looking every millisecond instead of spinning: a rank
// that waits for the others (for a job while rank 0 reads its files, for the reduction while
// slower ranks finish their tries) leaves its cores to them and to whatever else runs there.
void wait_idle(MPI_Request& request) {
    int done = 0;
    for (;;) {
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) return;
        if (the_watch) look_around(*the_watch);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs `work` on a thread of its own while this one watches, as wait_idle does.
template <class Work>
void run_watched(Work&& work) {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        work();
        finished = true;
    });
    while (!finished.load()) {
        look_around(*the_watch);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
}

// Every rank, rank 0 sending: the next job (non-blocking on every rank, as collectives
// must match).
void broadcast_header(job_header& header) {
    MPI_Request request;
    MPI_Ibcast(&header, sizeof header, MPI_BYTE, 0, MPI_COMM_WORLD, &request);
    wait_idle(request);
}

// MPI counts are ints: long buffers go in pieces.
constexpr std::size_t piece = std::size_t(1) << 28;

void broadcast(void* data, std::size_t count, MPI_Datatype type, std::size_t element_size) {
    auto* bytes = static_cast<char*>(data);
    for (std::size_t done = 0; done < count; done += piece) {
        const auto now = static_cast<int>(std::min(piece, count - done));
        MPI_Request request;
        MPI_Ibcast(bytes + done * element_size, now, type, 0, MPI_COMM_WORLD, &request);
        wait_idle(request);
    }
}

void broadcast_rows(matrix& rows) {
    rows.values.resize(rows.rows * rows.cols);
    broadcast(rows.values.data(), rows.values.size(), MPI_DOUBLE, sizeof(double));
}

void send_numbers(const std::vector<pattern_number>& numbers, int to) {
    for (std::size_t done = 0; done < numbers.size(); done += piece) {
        const auto now = static_cast<int>(std::min(piece, numbers.size() - done));
        MPI_Request request;
        MPI_Isend(numbers.data() + done, now, MPI_INT64_T, to, 0, MPI_COMM_WORLD, &request);
        wait_idle(request);
    }
}

void receive_numbers(std::vector<pattern_number>& numbers, int from) {
    for (std::size_t done = 0; done < numbers.size(); done += piece) {
        const auto now = static_cast<int>(std::min(piece, numbers.size() - done));
        MPI_Request request;
        MPI_Irecv(numbers.data() + done, now, MPI_INT64_T, from, 0, MPI_COMM_WORLD, &request);
        wait_idle(request);
    }
}

// ---- The one reduction of a clustering: the best try of every rank, the lowest rank that
// failed, and the tries completed.
struct best_record {
    double quality = 0.0;
    double index = -1.0;  // of the rank's best try; -1: none (no share, or stopped before one)
    double failed_rank = std::numeric_limits<double>::infinity();
    double completed = 0.0;
};

void combine(void* in, void* inout, int* count, MPI_Datatype*) {
    const auto* a = static_cast<const best_record*>(in);
    auto* b = static_cast<best_record*>(inout);
    for (int i = 0; i < *count; ++i) {
        best_record merged = b[i];
        if (a[i].index >= 0 &&
            (b[i].index < 0 || beats(a[i].quality, static_cast<std::int64_t>(a[i].index), b[i].quality,
                                     static_cast<std::int64_t>(b[i].index)))) {
            merged.quality = a[i].quality;
            merged.index = a[i].index;
        }
        merged.failed_rank = std::min(a[i].failed_rank, b[i].failed_rank);
        merged.completed = a[i].completed + b[i].completed;
        b[i] = merged;
    }
}

best_record reduce_best(const best_record& mine) {
    MPI_Datatype type;
    MPI_Type_contiguous(4, MPI_DOUBLE, &type);
    MPI_Type_commit(&type);
    MPI_Op op;
    MPI_Op_create(&combine, 1, &op);  // a maximum over one total order: commutative
    best_record all;
    MPI_Request request;
    MPI_Iallreduce(&mine, &all, 1, type, op, MPI_COMM_WORLD, &request);
    wait_idle(request);
    MPI_Op_free(&op);
    MPI_Type_free(&type);
    return all;
}

clustering_options options_of(const clustering_job& job, clustering_control* control) {
    clustering_options options;
    options.threads = job.threads;
    options.control = control;
    return options;
}

// What a rank's share came to: its best try, or the failure it met.
struct share_outcome {
    std::optional<clustering_result> result;
    std::exception_ptr failure;
};

share_outcome run_share(const matrix& rows, const clustering_job& job, int rank, int size,
                        clustering_control* control) {
    share_outcome outcome;
    const try_share share = share_of(job.try_times, rank, size);
    try {
        if (share.first < share.end) {
            clustering_options options = options_of(job, control);
            options.first_try = share.first;
            options.end_try = share.end;
            outcome.result = cluster(rows, job.eps, job.h, job.tube_type, job.type_of_clasterisation, job.try_times,
                                     job.seed, options);
        }
    } catch (const error& e) {
        // Stopped before a try of this share completed: nothing to offer, and no failure.
        if (!(control && control->stop.load() && std::string_view(e.what()) == "calculation stopped")) {
            outcome.failure = std::current_exception();
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

[[noreturn]] void rethrow_or_fail(const share_outcome& outcome, const best_record& all, int rank) {
    if (all.failed_rank == rank) std::rethrow_exception(outcome.failure);
    throw failed_elsewhere{};
}

// Says why a rank other than 0 failed; rank 0 says it through the exception it rethrows.
void report_failure(std::exception_ptr failure, int rank) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::cerr << "tunnel-cluster (rank " << rank << "): " << e.what() << '\n' << std::flush;
    } catch (...) {
        std::cerr << "tunnel-cluster (rank " << rank << "): unknown failure\n" << std::flush;
    }
}

// Every rank: its share of a clustering, the reduction, and the winner's numbering sent to
// rank 0. Rank 0 gets the result; the others get nothing.
std::optional<clustering_result> settle_clustering(const matrix& rows, const clustering_job& job, int rank, int size,
                                                   clustering_control* control) {
    share_outcome outcome;
    if (size == 1) {
        outcome = run_share(rows, job, rank, size, control);
    } else {
        run_watched([&] { outcome = run_share(rows, job, rank, size, control); });
    }
    best_record mine;
    if (outcome.failure) {
        mine.failed_rank = rank;
    } else if (outcome.result) {
        mine.quality = outcome.result->quality;
        mine.index = static_cast<double>(outcome.result->best_try);
        mine.completed = static_cast<double>(outcome.result->tries_completed);
    }
    const best_record all = reduce_best(mine);
    if (std::isfinite(all.failed_rank)) {
        if (rank != 0) {
            if (all.failed_rank == rank) report_failure(outcome.failure, rank);
            return std::nullopt;
        }
        rethrow_or_fail(outcome, all, rank);
    }
    if (all.index < 0) {  // no rank completed a try
        if (rank == 0) throw error("calculation stopped");
        return std::nullopt;
    }
    const auto best = static_cast<std::int64_t>(all.index);
    int winner = 0;
    while (share_of(job.try_times, winner, size).end <= best) ++winner;
    if (rank != 0) {
        if (rank == winner) send_numbers(outcome.result->assignment, 0);
        return std::nullopt;
    }
    clustering_result result;
    result.quality = all.quality;
    result.best_try = best;
    result.tries_completed = static_cast<std::int64_t>(all.completed);
    if (winner == 0) {
        result.assignment = std::move(outcome.result->assignment);
    } else {
        result.assignment.resize(rows.rows);
        receive_numbers(result.assignment, winner);
    }
    return result;
}

// ---- Runs over eps: each rank runs a block of neighbouring steps, so that the agreement of
// a step with the one before needs a division from another rank only at the first step of a
// block: that one division is all that travels between ranks besides the points.
struct step_record {
    sweep_point point;
    std::int32_t done = 0;
};

struct sweep_outcome {
    std::vector<step_record> steps;               // this rank's block filled in
    std::vector<pattern_number> first, last;      // the divisions of the block's first and last steps
    std::exception_ptr failure;
};

sweep_outcome run_sweep_share(const matrix& rows, std::span<const double> eps_values, const clustering_job& job,
                              int rank, int size, clustering_control* control) {
    sweep_outcome outcome;
    outcome.steps.resize(eps_values.size());
    const try_share block = share_of(static_cast<std::int64_t>(eps_values.size()), rank, size);
    try {
        for (auto step = static_cast<std::size_t>(block.first); step < static_cast<std::size_t>(block.end); ++step) {
            auto done = sweep_step(rows, eps_values[step], job.h, job.tube_type, job.type_of_clasterisation,
                                   job.try_times, job.seed, step, options_of(job, control));
            if (!done) break;
            if (step > static_cast<std::size_t>(block.first)) {
                done->point.agreement = adjusted_rand_index(outcome.last, done->assignment);
            } else {
                outcome.first = done->assignment;
            }
            outcome.last = std::move(done->assignment);
            outcome.steps[step] = {done->point, 1};
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

// The division of the last step of each block goes to the next rank, whose first step it
// agrees with. Even ranks send first and odd ones receive first, so the pairs go at once.
void agree_across_blocks(sweep_outcome& outcome, std::size_t steps, std::size_t objects, int rank, int size) {
    const auto block_of = [&](int r) { return share_of(static_cast<std::int64_t>(steps), r, size); };
    const auto filled = [&](int r) { return r >= 0 && r < size && block_of(r).first < block_of(r).end; };
    const bool sends = filled(rank) && filled(rank + 1);
    const bool receives = filled(rank) && filled(rank - 1);
    const auto send = [&] {
        // The division, or none where this rank did not complete its block (or failed).
        const auto last = static_cast<std::size_t>(block_of(rank).end - 1);
        std::vector<pattern_number> message(objects + 1, 0);
        if (!outcome.failure && outcome.steps[last].done) {
            message[0] = 1;
            std::copy(outcome.last.begin(), outcome.last.end(), message.begin() + 1);
        }
        send_numbers(message, rank + 1);
    };
    const auto receive = [&] {
        std::vector<pattern_number> message(objects + 1);
        receive_numbers(message, rank - 1);
        const auto first = static_cast<std::size_t>(block_of(rank).first);
        if (message[0] == 1 && !outcome.failure && outcome.steps[first].done) {
            outcome.steps[first].point.agreement =
                adjusted_rand_index(std::span(message).subspan(1), outcome.first);
        }
    };
    if (rank % 2 == 0) {
        if (sends) send();
        if (receives) receive();
    } else {
        if (receives) receive();
        if (sends) send();
    }
}

std::vector<sweep_point> settle_sweep(const matrix& rows, std::span<const double> eps_values,
                                      const clustering_job& job, int rank, int size, clustering_control* control) {
    sweep_outcome outcome;
    if (size == 1) {
        outcome = run_sweep_share(rows, eps_values, job, rank, size, control);
    } else {
        run_watched([&] { outcome = run_sweep_share(rows, eps_values, job, rank, size, control); });
    }
    std::vector<sweep_point> points;
    std::vector<step_record> all_steps;
    if (size == 1) {
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        all_steps = std::move(outcome.steps);
    } else {
        try {
            agree_across_blocks(outcome, eps_values.size(), rows.rows, rank, size);
        } catch (...) {
            if (!outcome.failure) outcome.failure = std::current_exception();
        }
        // Each rank's failure flag and steps, as bytes: every point travels whole.
        const std::size_t bytes = sizeof(std::int32_t) + outcome.steps.size() * sizeof(step_record);
        std::vector<char> mine(bytes), all(bytes * static_cast<std::size_t>(size));
        const std::int32_t failed = outcome.failure ? 1 : 0;
        std::memcpy(mine.data(), &failed, sizeof failed);
        std::memcpy(mine.data() + sizeof failed, outcome.steps.data(), outcome.steps.size() * sizeof(step_record));
        MPI_Request request;
        MPI_Iallgather(mine.data(), static_cast<int>(bytes), MPI_BYTE, all.data(), static_cast<int>(bytes), MPI_BYTE,
                       MPI_COMM_WORLD, &request);
        wait_idle(request);
        all_steps.resize(eps_values.size());
        int failed_rank = -1;
        for (int r = size - 1; r >= 0; --r) {
            const char* theirs = all.data() + bytes * static_cast<std::size_t>(r);
            std::int32_t their_failure = 0;
            std::memcpy(&their_failure, theirs, sizeof their_failure);
            if (their_failure) failed_rank = r;
            const try_share block = share_of(static_cast<std::int64_t>(eps_values.size()), r, size);
            for (auto step = static_cast<std::size_t>(block.first); step < static_cast<std::size_t>(block.end); ++step) {
                std::memcpy(&all_steps[step], theirs + sizeof(std::int32_t) + step * sizeof(step_record),
                            sizeof(step_record));
            }
        }
        if (failed_rank >= 0) {
            if (rank == 0) {
                if (failed_rank == 0) std::rethrow_exception(outcome.failure);
                throw failed_elsewhere{};
            }
            if (failed_rank == rank) report_failure(outcome.failure, rank);
            return points;
        }
    }
    for (const step_record& step : all_steps) {
        if (!step.done) break;
        points.push_back(step.point);
    }
    return points;
}

}  // namespace

try_share share_of(std::int64_t try_times, int rank, int size) {
    const std::int64_t base = try_times / size, extra = try_times % size;
    const std::int64_t first = rank * base + std::min<std::int64_t>(rank, extra);
    return {first, first + base + (rank < extra ? 1 : 0)};
}

ranks::ranks(int& argc, char**& argv, std::atomic<int>& stop_signal) {
    if (!launched_by_mpi()) return;
    // Only the main thread calls MPI; the clustering's threads never do.
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    mpi_ = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    watch_ = std::make_unique<rank_watch>();
    watch_->rank = rank_;
    watch_->size = size_;
    watch_->signal = &stop_signal;
    watch_->stop_payload.assign(static_cast<std::size_t>(size_), 0);
    watch_->stop_sends.assign(static_cast<std::size_t>(size_), MPI_REQUEST_NULL);
    watch_->word_sends.assign(static_cast<std::size_t>(size_), MPI_REQUEST_NULL);
    MPI_Comm_dup(MPI_COMM_WORLD, &watch_->comm);
    the_watch = watch_.get();
}

ranks::~ranks() {
    if (!mpi_) return;
    if (in_job_) {
        // Rank 0 left in the middle of a job (its failure was said already): the others
        // wait in a collective operation that will never come.
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    if (rank_ == 0 && size_ > 1) {
        job_header quit;
        broadcast_header(quit);
    }
    // Words and stops still on their way, or never taken, are let go.
    for (auto* requests : {&watch_->stop_sends, &watch_->word_sends}) {
        for (MPI_Request& request : *requests) {
            if (request != MPI_REQUEST_NULL) MPI_Request_free(&request);
        }
    }
    the_watch = nullptr;
    MPI_Finalize();
}

int ranks::serve() {
    try {
        for (;;) {
            job_header header;
            broadcast_header(header);
            if (header.kind == quit_job) return 0;
            const clustering_job job = job_of(header);
            clustering_control control;
            const watching_job watching(job.rank_timeout, &control);
            matrix rows{header.rows, header.cols, {}};
            broadcast_rows(rows);
            if (header.kind == cluster_job) {
                settle_clustering(rows, job, rank_, size_, &control);
            } else {
                std::vector<double> eps_values(header.steps);
                broadcast(eps_values.data(), eps_values.size(), MPI_DOUBLE, sizeof(double));
                settle_sweep(rows, eps_values, job, rank_, size_, &control);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tunnel-cluster (rank " << rank_ << "): " << e.what() << '\n' << std::flush;
    }
    MPI_Abort(MPI_COMM_WORLD, 1);
    return 1;
}

clustering_result ranks::cluster(const matrix& rows, const clustering_job& job, clustering_control* control) {
    if (size_ == 1) {
        return tunnel::cluster(rows, job.eps, job.h, job.tube_type, job.type_of_clasterisation, job.try_times,
                               job.seed, options_of(job, control));
    }
    job_header header = header_of(cluster_job, rows, job, 0);
    const watching_job watching(job.rank_timeout, control);
    in_job_ = true;
    broadcast_header(header);
    broadcast(const_cast<double*>(rows.values.data()), rows.values.size(), MPI_DOUBLE, sizeof(double));
    try {
        auto result = settle_clustering(rows, job, rank_, size_, control);
        in_job_ = false;
        return std::move(*result);
    } catch (...) {
        in_job_ = false;  // every rank got through the reduction: none is left waiting
        throw;
    }
}

std::vector<sweep_point> ranks::sweep(const matrix& rows, std::span<const double> eps_values,
                                      const clustering_job& job, clustering_control* control) {
    std::optional<watching_job> watching;
    if (size_ > 1) {
        watching.emplace(job.rank_timeout, control);
        job_header header = header_of(sweep_job, rows, job, eps_values.size());
        in_job_ = true;
        broadcast_header(header);
        broadcast(const_cast<double*>(rows.values.data()), rows.values.size(), MPI_DOUBLE, sizeof(double));
        broadcast(const_cast<double*>(eps_values.data()), eps_values.size(), MPI_DOUBLE, sizeof(double));
    }
    try {
        auto points = settle_sweep(rows, eps_values, job, rank_, size_, control);
        in_job_ = false;
        return points;
    } catch (...) {
        in_job_ = false;
        throw;
    }
}

}  // namespace tunnel::cli
