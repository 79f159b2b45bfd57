#pragma once
// The asynchronous runtime of quarvel, namespace common::async: the process runtime with its
// blocking pool, task handles, channels, locks, semaphores, cancellation tokens and the ordered
// select. Shared by the schema builder and the driver; built on Boost.Asio C++20 coroutines.

#include "common/async/broadcast.hpp"
#include "common/async/cancellation.hpp"
#include "common/async/errors.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/queue.hpp"
#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"
