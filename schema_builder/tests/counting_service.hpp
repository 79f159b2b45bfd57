/*
 * Wraps another data service and forwards every call, instrumenting only aggregate. Each
 * aggregation bumps a shared atomic query count. Its cursor is wrapped so that each document it
 * yields is counted, and so that a sampling query stays counted as open until that wrapper is
 * destroyed. Because each cursor holds a plain reference back to the service, the service must
 * outlive every cursor it hands out.
 */
#pragma once
// A data service that forwards to another and counts what a build costs: the aggregations sent
// and the documents they fetched (statistics, bounds and split included), and the most sampling
// queries open at once (a partition query starts with "$match", a view's sample with "$sample";
// open from the call until its cursor is dropped).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include "schema_builder/data_service.hpp"

namespace schema_builder::testing {

class CountingService final : public library::data_service::DataService {
  public:
    using Base = library::data_service::DataService;
    template <class T>
    using DriverResult = library::data_service::DriverResult<T>;
    using CursorPtr = library::data_service::CursorPtr;

    explicit CountingService(std::shared_ptr<Base> inner) : inner_(std::move(inner)) {}

    std::size_t queries() const { return queries_.load(); }
    std::size_t documents_fetched() const { return documents_.load(); }
    std::size_t most_in_flight() const { return most_in_flight_.load(); }
    Base& inner() { return *inner_; }

    boost::asio::awaitable<DriverResult<std::vector<std::string>>> list_database_names() override {
        return inner_->list_database_names();
    }

    boost::asio::awaitable<DriverResult<std::vector<library::data_service::CollectionInfo>>>
    list_collections(std::string database) override {
        return inner_->list_collections(std::move(database));
    }

    boost::asio::awaitable<DriverResult<CursorPtr>> aggregate(
        std::string database, std::string collection, std::vector<bson::Document> pipeline,
        std::optional<bson::Document> hint) override {
        // An empty pipeline, or a first stage with no key, is not counted as sampling.
        const bool sampling = !pipeline.empty() && !pipeline.front().empty() &&
                              (pipeline.front().begin()->key == "$match" ||
                               pipeline.front().begin()->key == "$sample");
        queries_.fetch_add(1);
        if (sampling) {
            // fetch_add returns the old value, so adding one gives the count that includes this
            // query.
            const std::size_t now = in_flight_.fetch_add(1) + 1;
            std::size_t most = most_in_flight_.load();
            // A failed compare_exchange_weak reloads `most`. The loop stops once this count is no
            // longer above the recorded peak or has been stored, so concurrent callers can only
            // raise the peak.
            while (now > most && !most_in_flight_.compare_exchange_weak(most, now)) {
            }
        }
        auto opened = co_await inner_->aggregate(std::move(database), std::move(collection),
                                                 std::move(pipeline), std::move(hint));
        // The query still counts, but no cursor will ever close it, so the open count is lowered
        // here.
        if (!opened.ok()) {
            if (sampling) {
                in_flight_.fetch_sub(1);
            }
            co_return opened;
        }
        // The wrapper, not this coroutine, now owns the open-count decrement for a sampling query.
        CursorPtr counted = std::make_unique<CountingCursor>(std::move(*opened), *this, sampling);
        co_return counted;
    }

    boost::asio::awaitable<DriverResult<CursorPtr>> find(std::string database,
                                                         std::string collection,
                                                         bson::Document filter) override {
        // Find calls pass straight through and add to no counter.
        return inner_->find(std::move(database), std::move(collection), std::move(filter));
    }

  private:
    class CountingCursor final : public library::data_service::Cursor {
      public:
        CountingCursor(CursorPtr inner, CountingService& owner, bool sampling)
            : inner_(std::move(inner)), owner_(owner), sampling_(sampling) {}
        ~CountingCursor() override {
            // The inner cursor is released before the open count drops, so a query counts as open
            // until its cursor is really gone.
            inner_.reset();
            if (sampling_) {
                owner_.in_flight_.fetch_sub(1);
            }
        }
        boost::asio::awaitable<DriverResult<std::optional<bson::Document>>> next() override {
            auto document = co_await inner_->next();
            // Errors and the empty optional that ends the stream are not counted as fetched
            // documents.
            if (document.ok() && *document) {
                owner_.documents_.fetch_add(1);
            }
            co_return document;
        }

      private:
        CursorPtr inner_;
        CountingService& owner_;
        bool sampling_;
    };

    std::shared_ptr<Base> inner_;
    std::atomic<std::size_t> queries_{0};
    std::atomic<std::size_t> documents_{0};
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> most_in_flight_{0};
};

}  // namespace schema_builder::testing
