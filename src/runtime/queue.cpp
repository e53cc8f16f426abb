/*
 * Gives each queue error a short fixed text; the queue itself is a template in the header.
 */
#include "runtime/queue.hpp"

namespace tandrel::runtime {

std::string_view describe(QueueError error) {
  switch (error) {
    case QueueError::Closed:
      return "queue closed";
    case QueueError::Stopped:
      return "stopped";
    case QueueError::Empty:
      return "queue empty";
  }
  return "queue error";
}

}  // namespace tandrel::runtime
