#pragma once
// The queued gateway video job of this desktop: two cells, each behind its own lock, both empty
// at start. The job thread that fills them arrives with the gateway-jobs work.
#include <mutex>
#include <optional>
#include <string>

namespace velmora::desktop {

class JobState {
public:
    std::optional<std::string> cancel_request() const {
        std::lock_guard lock(cancel_mutex_);
        return cancel_request_;
    }
    void set_cancel_request(std::string business_operation_id) {
        std::lock_guard lock(cancel_mutex_);
        cancel_request_ = std::move(business_operation_id);
    }

private:
    mutable std::mutex tracked_mutex_;
    std::optional<std::string> tracked_job_id_;
    mutable std::mutex cancel_mutex_;
    std::optional<std::string> cancel_request_;
};

}  // namespace velmora::desktop
