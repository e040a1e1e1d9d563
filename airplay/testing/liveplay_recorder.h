// A stand-in for the media player that records every call, copying what it is handed, and
// answers queries with values a test sets.
#pragma once

#include <liveplay.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace bd_air::testing {

// Each call takes one mutex and appends its record before returning. Opens and pushes have vectors
// of their own, while control, query, set and close share calls, which keeps the order among those
// four but not against pushes. The vectors are public and reading them directly takes no lock, so
// while another thread may still push, a test goes through pushes_copy.
class liveplay_recorder : public ns_liveplay::liveplay_it {
public:
    struct pushed {
        uint32_t payload_type = 0;
        uint32_t unit_bits = 0;
        std::vector<uint8_t> data;
        // Tells a null data pointer from a packet of length 0, since both leave data empty.
        bool has_data_pointer = false;
        uint16_t sequence = 0;     // timing records
        uint64_t time_ms = 0;
        std::string asset_key;     // asset records
        uint32_t asset_action = 0;
        double start_position = 0;
    };
    struct call {
        std::string what;  // "control", "query" or "set"
        int kind = 0;
        double value = 0;  // seek fraction, volume, or RTP time
        uint32_t sequence = 0;
    };

    // These two are only returned: a call given a nonzero result is still recorded.
    int open_result = 0;
    int push_result = 0;
    int32_t duration = 0;     // query 1
    double position = 0;      // query 2

    int open(const ns_liveplay::open_config_t* config) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        opens.push_back(*config);
        return open_result;
    }

    int push(const ns_liveplay::packet_t* packet) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        pushed p;
        p.payload_type = packet->payload_type;
        p.unit_bits = packet->unit_bits;
        p.has_data_pointer = packet->data != nullptr;
        if (packet->data)
            p.data.assign(packet->data, packet->data + packet->length);
        p.start_position = packet->start_position;
        // Both attached records are 16 bytes on 64-bit: the payload type tells them apart.
        const bool asset = packet->payload_type == ns_liveplay::k_payload_jpeg;
        // The size must match before the cast; otherwise the record's fields keep their defaults
        // and the packet is still recorded.
        if (packet->attached && !asset && packet->attached_size == sizeof(ns_liveplay::timing_record_t)) {
            const auto* t = static_cast<const ns_liveplay::timing_record_t*>(packet->attached);
            p.sequence = t->sequence;
            p.time_ms = t->time_ms;
        } else if (packet->attached && asset && packet->attached_size == sizeof(ns_liveplay::asset_record_t)) {
            const auto* a = static_cast<const ns_liveplay::asset_record_t*>(packet->attached);
            // Copied by length, so the key needs no terminator; a null key gives an empty string.
            p.asset_key.assign(a->key ? a->key : "", a->key ? a->key_length : 0);
            p.asset_action = a->action;
        }
        pushes.push_back(std::move(p));
        return push_result;
    }

    int control(int command, void* value) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A non-null value is read as a double whatever the command; null is recorded as 0.
        call c {"control", command, value ? *static_cast<double*>(value) : 0, 0};
        calls.push_back(c);
        return 0;
    }

    int query(int kind, void* out) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded ahead of the null check, so a query that fails still shows in calls.
        calls.push_back({"query", kind, 0, 0});
        if (!out)
            return ns_liveplay::k_err_null_out;
        // The kind fixes the width written: out must point to a double for the position and to an
        // int32_t for any other kind.
        if (kind == ns_liveplay::k_query_duration)
            *static_cast<int32_t*>(out) = duration;
        else if (kind == ns_liveplay::k_query_position)
            *static_cast<double*>(out) = position;
        else
            *static_cast<int32_t*>(out) = 0;
        return 0;
    }

    int set(int kind, void* value) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        call c {"set", kind, 0, 0};
        if (kind == ns_liveplay::k_set_volume) {
            // Volume arrives as an int, unlike the double that control reads. Kinds not handled
            // here leave the pointer untouched and record 0.
            c.value = *static_cast<int*>(value);
        } else if (kind == ns_liveplay::k_set_rtp_position) {
            const auto* p = static_cast<const ns_liveplay::rtp_position_t*>(value);
            c.sequence = p->sequence;
            c.value = static_cast<double>(p->rtp_time);
        }
        calls.push_back(c);
        return 0;
    }

    int close() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        calls.push_back({"close", 0, 0, 0});
        return 0;
    }

    std::vector<pushed> pushes_copy()
    {
        // The copy is made while the lock is held, so later pushes cannot disturb it.
        std::lock_guard<std::mutex> hold(lock_);
        return pushes;
    }

    std::vector<ns_liveplay::open_config_t> opens;
    std::vector<pushed> pushes;
    std::vector<call> calls;

private:
    std::mutex lock_;
};

} // namespace bd_air::testing
