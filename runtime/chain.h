// The event chain: one thread turns one loop around one wait for every socket
// of the process. Each turn every link adds the descriptors it wants watched
// and may lower the wait (PreSelect), the chain waits once, then every link
// acts on what became ready (PostSelect). Other threads reach the chain only
// by waking or stopping it, or through structures with locks of their own.
// ARCHITECTURE.md ("Threads and locks") says which thread may call what.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct QeshChain;
struct QeshTimer;

// A set of descriptors, standing in for one select() set without its limit:
// it holds as many descriptors as the links add, so no socket is ever left
// unwatched. After the wait the set holds only the descriptors that became
// ready. Adding and testing cost the same however many it holds.
class QeshSocketSet {
 public:
  void Clear();
  // Adds fd unless it is present; false only for a negative fd.
  bool Add(int fd);
  bool IsSet(int fd) const {
    return fd >= 0 && static_cast<size_t>(fd) < member_.size() && member_[static_cast<size_t>(fd)] != 0;
  }
  void Remove(int fd);
  int size() const { return static_cast<int>(fds_.size()); }
  int at(int i) const { return fds_[static_cast<size_t>(i)]; }
  // Keeps only the descriptors for which ready(fd) holds.
  template <typename Ready>
  void KeepOnly(Ready ready) {
    size_t kept = 0;
    for (int fd : fds_) {
      if (ready(fd)) {
        fds_[kept++] = fd;
      } else {
        member_[static_cast<size_t>(fd)] = 0;
      }
    }
    fds_.resize(kept);
  }

 private:
  std::vector<int> fds_;
  std::vector<unsigned char> member_;  // by descriptor: 1 when in the set
};

// A participant of the chain. The chain owns every link added to it: at the
// end of the chain (or after QeshChain_SafeRemove) it calls Destroy() once and
// then deletes the link.
class ChainLink {
 public:
  virtual ~ChainLink() = default;
  // Before the wait. wait_ms is the wait in milliseconds; links lower it.
  virtual void PreSelect(QeshSocketSet* readset, QeshSocketSet* writeset,
                         QeshSocketSet* errorset, int* wait_ms) {}
  // After the wait: the number of ready descriptors (0 on time-out, -1 on
  // error, with the sets emptied) and the sets holding the ready ones.
  virtual void PostSelect(int ready_count, QeshSocketSet* readset, QeshSocketSet* writeset,
                          QeshSocketSet* errorset) {}
  // Once, when the chain ends or the link is removed.
  virtual void Destroy() {}
};

// The idle wait of a turn when no link asks for less: one day.
constexpr int kQeshChainIdleWaitMs = 86400 * 1000;

QeshChain* QeshChain_Create();
// Appends a link; the chain takes ownership. Only before the chain runs or
// from the chain thread.
void QeshChain_AddLink(QeshChain* chain, ChainLink* link);
// Runs the loop on the calling thread, which becomes the chain thread, until
// stopped; then calls every link's Destroy in the order the links were added,
// deletes them all and frees the chain. The chain must not be used
// afterwards, so threads that wake or stop it must be done with it before
// the chain ends.
void QeshChain_Start(QeshChain* chain);
// Ends the loop after the current turn. Any thread.
void QeshChain_Stop(QeshChain* chain);
// Makes a running wait return at once, or the next one not block. Any thread.
void QeshChain_Wake(QeshChain* chain);
// Removes and destroys a link at a safe point of a running chain (a 0 ms timer
// on the chain's own timer list, so at the next turn). Does nothing once
// the chain terminates, nor for the chain's own timer list.
void QeshChain_SafeRemove(QeshChain* chain, ChainLink* link);
// The chain's own timer list, created with the chain as its first link.
QeshTimer* QeshChain_GetTimer(QeshChain* chain);
// True once QeshChain_Stop has been called.
bool QeshChain_IsTerminating(QeshChain* chain);

// The check at the top of every function that belongs to the chain thread.
// Debug builds: once the chain runs, a call from any other thread is
// reported (QeshThreadCheck_Fail, runtime/thread_checks.h) with the caller's
// name and place, which the default arguments fill in; before
// QeshChain_Start any thread may set the chain up, and a null chain is not
// checked. Release builds: nothing.
#ifdef NDEBUG
inline void QeshChain_AssertOnChainThread(const QeshChain*, const char* = nullptr,
                                          const char* = nullptr, int = 0) {}
#else
void QeshChain_AssertOnChainThread(const QeshChain* chain,
                                   const char* caller = __builtin_FUNCTION(),
                                   const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE());
#endif
