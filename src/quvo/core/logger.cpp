// quvo.core.logger: BackgroundLogger, one log file written by a native
// writer thread.
//
// `log` formats the line with its time stamp on the caller's thread, queues
// it and returns; the writer thread appends whole batches to the file (opened
// in append mode, so two loggers may share one file without tearing lines).
// The folder is created when missing. `log` never raises: not after
// `close()` (the line is dropped) and not when the file cannot be opened (the
// lines are dropped and the file is tried again with the next batch).
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

std::string time_stamp() {
  const qv::LocalTime t = qv::local_now();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ", t.tm.tm_year + 1900,
                t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec,
                t.micros / 1000);
  return buf;
}

// The text of a logged object: a text as it is, an exception as
// "TypeName: message", anything else through str().
std::string text_of(py::handle obj) {
  if (PyUnicode_CheckExact(obj.ptr())) return std::string(qv::utf8_view(obj));
  if (PyExceptionInstance_Check(obj.ptr()))
    return std::string(Py_TYPE(obj.ptr())->tp_name) + ": " + qv::exception_text(obj);
  return qv::exception_text(obj);  // str(), never raising
}

class BackgroundLogger {
 public:
  BackgroundLogger(std::string folder, std::string file_name)
      : folder_(std::move(folder)), path_(folder_ + "/" + file_name) {
    writer_ = std::thread([this] { run(); });
  }
  ~BackgroundLogger() { stop(); }
  BackgroundLogger(const BackgroundLogger&) = delete;
  BackgroundLogger& operator=(const BackgroundLogger&) = delete;

  void log(py::handle obj) {
    std::string line;
    try {
      line = time_stamp() + text_of(obj) + "\n";
    } catch (...) {
      PyErr_Clear();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closing_) return;
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
  }

  // Writes what is queued, then ends the writer thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_one();
    std::lock_guard<std::mutex> join_lock(join_mu_);
    if (writer_.joinable()) writer_.join();
  }

  const std::string& path() const { return path_; }

 private:
  void run() {
    std::deque<std::string> batch;
    for (;;) {
      bool last = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        batch.swap(queue_);
        last = closing_;
      }
      write_batch(batch);
      batch.clear();
      if (last) break;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void write_batch(const std::deque<std::string>& batch) {
    if (batch.empty()) return;
    if (fd_ < 0) open_file();
    if (fd_ < 0) return;
    std::string data;
    for (const auto& line : batch) data += line;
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

  void open_file() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  const std::string folder_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  int fd_ = -1;
  std::mutex join_mu_;
  std::thread writer_;
};

}  // namespace

PYBIND11_MODULE(logger, m) {
  m.doc() = "Background logger: one log file written by a writer thread.";
  py::class_<BackgroundLogger>(m, "BackgroundLogger",
                               "Writes time-stamped lines to folder/log_file_name in the background.")
      .def(py::init([](py::handle folder, py::handle log_file_name) {
             qv::require_str(folder, "folder");
             qv::require_str(log_file_name, "log_file_name");
             return new BackgroundLogger(std::string(qv::utf8_view(folder)),
                                         std::string(qv::utf8_view(log_file_name)));
           }),
           py::arg("folder"), py::arg("log_file_name") = "log.txt")
      .def("log", &BackgroundLogger::log, py::arg("message"),
           "Queue one line; never raises and never waits for the disk.")
      .def("close", [](BackgroundLogger& self) { qv::without_gil([&] { self.stop(); }); },
           "Write what is queued and stop; later lines are dropped.")
      .def_property_readonly("path", &BackgroundLogger::path);
}
