// The two walks of the syntax tree, each driven by an explicit stack of the nodes still to
// visit (see visitor.hpp and visitor_ref.hpp for what a visitor sees).

#include <algorithm>
#include <variant>
#include <vector>

#include "vantusql/ast/children.hpp"
#include "vantusql/ast/visitor.hpp"
#include "vantusql/ast/visitor_ref.hpp"

namespace vantusql::ast::definitions {
namespace walk_detail {
namespace {

// The nodes a walk visits directly below a hub: its child hubs, and for a collection
// datasource its `CollectionSource`. `Node` may be const.
template <class Node, class F>
void for_each_visited_child(Node& node, F&& f) {
    if constexpr (std::is_same_v<std::remove_const_t<Node>, Datasource>) {
        if (auto* collection = std::get_if<CollectionSource>(&node.node)) {
            f(*collection);
            return;
        }
    }
    for_each_child(node, f);
}

// Ties the walker to its visitor for as long as the walk runs, also when a visit throws.
template <class Walker>
class Attached {
  public:
    explicit Attached(Walker& walker) : slot_(Walker::walk_in_progress(walker.visitor_)) {
        slot_ = &walker;
    }
    ~Attached() { slot_ = nullptr; }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

  private:
    Walker*& slot_;
};

}  // namespace

class Walker {
  public:
    explicit Walker(visitor::Visitor& visitor) : visitor_(visitor) {}

    static Walker*& walk_in_progress(visitor::Visitor& visitor) { return visitor.walker_; }

    template <class Hub>
    void run(Hub& root) {
        const Attached attached(*this);
        push_children(root);
        while (!pending_.empty()) {
            const Slot slot = pending_.back();
            pending_.pop_back();
            std::visit([this](auto* node) { this->visit(*node); }, slot);
        }
    }

    // `walk` was called from inside the visit that is running.
    void walk_returned_node() { descend_ = true; }

  private:
    friend class Attached<Walker>;
    using Slot = std::variant<Expression*, Query*, Datasource*, CollectionSource*>;

    template <class Hub>
    void visit(Hub& node) {
        descend_ = false;
        node = hand_over(std::move(node));
        if (descend_)
            push_children(node);
    }
    void visit(CollectionSource& node) { node = visitor_.visit_collection_source(std::move(node)); }

    Expression hand_over(Expression node) { return visitor_.visit_expression(std::move(node)); }
    Query hand_over(Query node) { return visitor_.visit_query(std::move(node)); }
    Datasource hand_over(Datasource node) { return visitor_.visit_datasource(std::move(node)); }

    // The first child must come off the stack first.
    template <class Hub>
    void push_children(Hub& node) {
        const auto first = pending_.size();
        for_each_visited_child(node, [this](auto& child) { pending_.emplace_back(&child); });
        std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
    }

    visitor::Visitor& visitor_;
    std::vector<Slot> pending_;
    bool descend_ = false;
};

class RefWalker {
  public:
    explicit RefWalker(visitor_ref::VisitorRef& visitor) : visitor_(visitor) {}

    static RefWalker*& walk_in_progress(visitor_ref::VisitorRef& visitor) {
        return visitor.walker_;
    }

    template <class Hub>
    void run(const Hub& root) {
        const Attached attached(*this);
        schedule_children(root);
        push_scheduled();
        while (!pending_.empty()) {
            const Slot slot = pending_.back();
            pending_.pop_back();
            std::visit([this](const auto* node) { this->visit(*node); }, slot);
            push_scheduled();
        }
    }

    // Called by `walk_ref` from inside the visit that is running, once per node it walks.
    template <class Hub>
    void schedule_children(const Hub& node) {
        for_each_visited_child(node,
                               [this](const auto& child) { scheduled_.emplace_back(&child); });
    }

  private:
    friend class Attached<RefWalker>;
    using Slot =
        std::variant<const Expression*, const Query*, const Datasource*, const CollectionSource*>;

    void visit(const Expression& node) { visitor_.visit_expression(node); }
    void visit(const Query& node) { visitor_.visit_query(node); }
    void visit(const Datasource& node) { visitor_.visit_datasource(node); }
    void visit(const CollectionSource& node) { visitor_.visit_collection_source(node); }

    // What the last visit scheduled comes next, in the order it was scheduled.
    void push_scheduled() {
        pending_.insert(pending_.end(), scheduled_.rbegin(), scheduled_.rend());
        scheduled_.clear();
    }

    visitor_ref::VisitorRef& visitor_;
    std::vector<Slot> pending_;
    std::vector<Slot> scheduled_;
};

}  // namespace walk_detail

namespace {

template <class Hub>
Hub walk_hub(Hub&& node, visitor::Visitor& visitor) {
    if (auto* walker = walk_detail::Walker::walk_in_progress(visitor)) {
        walker->walk_returned_node();
    } else {
        walk_detail::Walker(visitor).run(node);
    }
    return std::move(node);
}

template <class Hub>
void walk_hub_ref(const Hub& node, visitor_ref::VisitorRef& visitor) {
    if (auto* walker = walk_detail::RefWalker::walk_in_progress(visitor)) {
        walker->schedule_children(node);
    } else {
        walk_detail::RefWalker(visitor).run(node);
    }
}

}  // namespace

Expression Expression::walk(visitor::Visitor& visitor) && {
    return walk_hub(std::move(*this), visitor);
}
Query Query::walk(visitor::Visitor& visitor) && {
    return walk_hub(std::move(*this), visitor);
}
Datasource Datasource::walk(visitor::Visitor& visitor) && {
    return walk_hub(std::move(*this), visitor);
}

void Expression::walk_ref(visitor_ref::VisitorRef& visitor) const {
    walk_hub_ref(*this, visitor);
}
void Query::walk_ref(visitor_ref::VisitorRef& visitor) const {
    walk_hub_ref(*this, visitor);
}
void Datasource::walk_ref(visitor_ref::VisitorRef& visitor) const {
    walk_hub_ref(*this, visitor);
}

}  // namespace vantusql::ast::definitions
