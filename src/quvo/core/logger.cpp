// quvo.core.logger: BackgroundLogger, one log file written by a native
// writer thread.
//
// `log` formats the line with its time stamp on the caller's thread and
// appends it to an in-memory queue; that is all the caller pays: no system
// call and, while lines keep coming, no wake-up of the writer. The writer
// wakes every few milliseconds while lines come, takes the whole queue and
// appends it to the file with one write (the file is opened in append mode,
// so two loggers may share it without tearing lines). A caller wakes the
// writer only when the queue reaches a full batch, or when the writer has
// gone to sleep after a quiet spell. The folder is created when missing.
//
// `log` never raises: after `close()` the line is dropped; when the file
// cannot be opened or written the batch is dropped and the file is tried
// again with the next batch; a removed file (or folder) is made anew.
//
// Nothing queued is lost when the interpreter exits with loggers still open:
// every live logger is drained by a process exit handler, after the
// interpreter has finalised (only os._exit, a fatal signal or SIGKILL skip
// it). In a forked child the parent's queue is dropped (the parent writes
// it) and a writer thread of the child's own starts.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "qv/log_table.hpp"
#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

// The writer's period while lines come.
constexpr auto kPeriod = std::chrono::milliseconds(10);
// Periods without a line after which the writer sleeps until woken.
constexpr int kIdlePeriods = 20;
// Queued bytes at which the caller wakes the writer at once.
constexpr size_t kFullBatch = 128 * 1024;
// A drained buffer larger than this is given back to the allocator.
constexpr size_t kKeptCapacity = 4 * 1024 * 1024;

// Time stamps "YYYY-MM-DD HH:MM:SS.mmm ". The local date and time of the
// last second seen are kept, so the time-zone conversion runs once a second
// (which also follows a change of the offset at a daylight-saving
// transition), not once a line. One per logger, used under its lock (no
// thread-local state: see the sanitizer notes in docs/architecture.md).
class StampCache {
 public:
  void append(std::string& out, const timespec& ts) {
    if (ts.tv_sec != second_) {
      format_second(ts.tv_sec);
      second_ = ts.tv_sec;
    }
    char stamp[kSize];
    std::memcpy(stamp, formatted_, kSize);
    const long ms = ts.tv_nsec / 1000000;
    stamp[20] = static_cast<char>('0' + ms / 100);
    stamp[21] = static_cast<char>('0' + (ms / 10) % 10);
    stamp[22] = static_cast<char>('0' + ms % 10);
    out.append(stamp, kSize);
  }

 private:
  static constexpr size_t kSize = 24;
  void format_second(time_t secs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.000 ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(formatted_, buf, kSize);
  }
  time_t second_ = -1;
  char formatted_[kSize] = {};
};

// UTF-8 of a str; one that cannot be encoded (lone surrogates) is written
// with backslash escapes rather than dropped.
std::string escaped_utf8(py::handle str) {
  PyErr_Clear();
  py::object bytes =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(qv::bytes_view(bytes));
}

// The text of a logged object that is not an exact str: an exception as
// "TypeName: message", anything else through str() (never raising).
std::string text_of(py::handle obj) {
  if (PyExceptionInstance_Check(obj.ptr()))
    return std::string(Py_TYPE(obj.ptr())->tp_name) + ": " + qv::exception_text(obj);
  return qv::exception_text(obj);
}

class BackgroundLogger;

// Every live logger, so that the exit handler can drain them and a forked
// child can reset them. Made once and never destroyed.
class Registry {
 public:
  static Registry& get() {
    static Registry* registry = new Registry();
    return *registry;
  }
  void add(BackgroundLogger* logger) {
    std::lock_guard<std::mutex> lock(mu_);
    loggers_.insert(logger);
  }
  void remove(BackgroundLogger* logger) {
    std::lock_guard<std::mutex> lock(mu_);
    loggers_.erase(logger);
  }
  void stop_all();
  void before_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

 private:
  std::mutex mu_;
  std::set<BackgroundLogger*> loggers_;
};

class BackgroundLogger {
 public:
  BackgroundLogger(std::string folder, std::string file_name)
      : folder_(std::move(folder)), path_(folder_ + "/" + file_name) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      start_writer();
    }
    Registry::get().add(this);
  }
  // Freed by the interpreter (GIL held) the join waits without the GIL;
  // at process exit, after finalisation, there is none to release.
  ~BackgroundLogger() {
    if (PyGILState_Check())
      qv::without_gil([&] { stop(); });
    else
      stop();
    Registry::get().remove(this);
  }
  BackgroundLogger(const BackgroundLogger&) = delete;
  BackgroundLogger& operator=(const BackgroundLogger&) = delete;

  // A line given as UTF-8 (the native callers' fast path); never raises.
  void log_utf8(std::string_view text) noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    try {
      enqueue(now, text);
    } catch (...) {  // out of memory, or no thread could be started: dropped
      static_cast<void>(qv::caught_or_park());
    }
  }

  // Needs the GIL (reads the Python object); never raises.
  void log(py::handle obj) noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::exception_ptr failure;
    try {
      if (PyUnicode_CheckExact(obj.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
        if (data)
          enqueue(now, std::string_view(data, static_cast<size_t>(size)));
        else
          enqueue(now, escaped_utf8(obj));
      } else {
        enqueue(now, text_of(obj));
      }
    } catch (...) {  // str() raised, out of memory, or no thread could be started
      failure = qv::caught_or_park();
    }
    if (failure) {  // the line is dropped, the error with it (GIL held)
      failure = nullptr;
      PyErr_Clear();
    }
  }

  // Writes what is queued, then ends the writer thread. Later lines are
  // dropped. Safe to call more than once and from several threads.
  void stop() {
    std::lock_guard<std::mutex> join_lock(join_mu_);
    std::thread* writer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      if (writer_) writer = &*writer_;
    }
    cv_.notify_one();
    if (writer && writer->joinable()) writer->join();
  }

  const std::string& path() const { return path_; }

  // Fork handling (called by the registry): hold both locks across fork()
  // so the child never inherits them taken.
  void lock_for_fork() {
    join_mu_.lock();
    mu_.lock();
  }
  void unlock_after_fork() {
    mu_.unlock();
    join_mu_.unlock();
  }
  // In the child: the parent's writer thread does not exist here and the
  // parent writes what it had queued. The child's writer starts with its
  // first line. Locks are still held (lock_for_fork).
  void reset_in_child() {
    new (&writer_) std::optional<std::thread>();  // the parent's thread: forget, never join
    // The condition variable may count the parent's writer as a waiter, which
    // would never wake here and could stall a notify: start it afresh.
    new (&cv_) std::condition_variable();
    queue_.clear();
    urgent_ = false;
    parked_ = false;
    fd_ = -1;  // the inherited copy is left open (close-on-exec): its number may be stale
  }

 private:
  void enqueue(const timespec& now, std::string_view text) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closing_) return;
      if (!writer_) start_writer();
      stamps_.append(queue_, now);
      queue_.append(text);
      queue_.push_back('\n');
      if (parked_) {
        parked_ = false;
        wake = true;
      } else if (!urgent_ && queue_.size() >= kFullBatch) {
        urgent_ = true;
        wake = true;
      }
    }
    if (wake) cv_.notify_one();
  }

  // Holding mu_.
  void start_writer() { writer_.emplace([this] { run(); }); }

  void run() {
    std::string batch;
    int idle_periods = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (idle_periods >= kIdlePeriods) {
        parked_ = true;
        cv_.wait(lock, [this] { return !parked_ || closing_; });
        parked_ = false;
        idle_periods = 0;
      }
      // Gather a batch for one period, unless it fills first.
      cv_.wait_for(lock, kPeriod, [this] { return urgent_ || closing_; });
      const bool last = closing_;
      if (queue_.empty()) {
        if (last) break;
        ++idle_periods;
        continue;
      }
      idle_periods = 0;
      batch.swap(queue_);
      urgent_ = false;
      lock.unlock();
      write_batch(batch);
      batch.clear();
      if (batch.capacity() > kKeptCapacity) batch.shrink_to_fit();
      lock.lock();
      if (last) break;
    }
    lock.unlock();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Writer thread only.
  void write_batch(const std::string& data) {
    if (fd_ >= 0 && file_was_removed()) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) open_file();
    if (fd_ < 0) return;
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd_);
        fd_ = -1;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  bool file_was_removed() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
  }

  void open_file() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  const std::string folder_;
  const std::string path_;
  std::mutex mu_;  // guards everything below but fd_
  std::condition_variable cv_;
  std::string queue_;    // whole lines, in order
  StampCache stamps_;
  bool closing_ = false;
  bool urgent_ = false;  // a full batch is waiting: the writer was woken
  bool parked_ = false;  // the writer sleeps until a caller wakes it
  std::optional<std::thread> writer_;
  std::mutex join_mu_;  // one stop() at a time joins the writer
  int fd_ = -1;         // the writer's own
};

void Registry::stop_all() {
  std::lock_guard<std::mutex> lock(mu_);
  for (BackgroundLogger* logger : loggers_) logger->stop();
}

void Registry::before_fork() {
  mu_.lock();
  for (BackgroundLogger* logger : loggers_) logger->lock_for_fork();
}

void Registry::after_fork_in_parent() {
  for (BackgroundLogger* logger : loggers_) logger->unlock_after_fork();
  mu_.unlock();
}

void Registry::after_fork_in_child() {
  for (BackgroundLogger* logger : loggers_) {
    logger->reset_in_child();
    logger->unlock_after_fork();
  }
  mu_.unlock();
}

// Drains every logger still open when the process exits: its destructor runs
// among the exit handlers, after the interpreter has finalised.
struct DrainAtExit {
  DrainAtExit() {
    pthread_atfork([] { Registry::get().before_fork(); },
                   [] { Registry::get().after_fork_in_parent(); },
                   [] { Registry::get().after_fork_in_child(); });
  }
  ~DrainAtExit() { Registry::get().stop_all(); }
};
DrainAtExit drain_at_exit;

// The class and its own `log`, as the module made them: the fast path is
// taken only while both still stand (kept for life).
PyTypeObject* logger_type = nullptr;
PyObject* own_log = nullptr;
PyObject* log_name = nullptr;

int log_utf8(PyObject* logger, const char* data, size_t size) {
  if (!logger_type || Py_TYPE(logger) != logger_type) return 0;
  PyObject* current = PyDict_GetItemWithError(logger_type->tp_dict, log_name);
  if (current != own_log) {
    PyErr_Clear();
    return 0;
  }
  BackgroundLogger* built_logger = qv::built<BackgroundLogger>(logger);
  if (!built_logger) return 0;
  built_logger->log_utf8(std::string_view(data, size));
  return 1;
}

const qv::LogTable log_table = {qv::kLogTableVersion, &log_utf8};

}  // namespace

PYBIND11_MODULE(logger, m) {
  qv::guard_object_base();
  m.doc() = "Background logger: one log file written by a writer thread.";
  auto cls = qv::Class<BackgroundLogger>(
      m, "BackgroundLogger", "Writes time-stamped lines to folder/log_file_name in the background.");
  cls
      .def(py::init([](py::handle folder, py::handle log_file_name) {
             qv::require_str(folder, "folder");
             qv::require_str(log_file_name, "log_file_name");
             return new BackgroundLogger(std::string(qv::utf8_view(folder)),
                                         std::string(qv::utf8_view(log_file_name)));
           }),
           py::arg("folder"), py::arg("log_file_name"));
  qv::def_property<BackgroundLogger>(cls, "path", &BackgroundLogger::path);
  qv::def_constructor(cls, qv::signature_of(cls, "__init__", {"folder", "log_file_name"},
                                            {py::str("log.txt")}));
  qv::def_method<1>(
      cls, "log", {"message"},
      [](const qv::Self& self, py::handle message) {
        qv::self_as<BackgroundLogger>(self).log(message);
      },
      "Queue one line; never raises and never waits for the disk.");
  qv::def_method<0>(
      cls, "close", {},
      [](const qv::Self& self) {
        BackgroundLogger& logger = qv::self_as<BackgroundLogger>(self);
        qv::without_gil([&] { logger.stop(); });
      },
      "Write what is queued and stop; later lines are dropped.");
  cls.attr(qv::kLogTableAttr) =
      py::capsule(static_cast<const void*>(&log_table), qv::kLogTableCapsule);
  logger_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  log_name = PyUnicode_InternFromString("log");
  if (!log_name) throw py::error_already_set();
  own_log = PyDict_GetItemWithError(logger_type->tp_dict, log_name);
  if (!own_log) throw py::error_already_set();
  Py_INCREF(own_log);
  Py_INCREF(cls.ptr());
}
