// SPDX-License-Identifier: MIT
// The key decoder of the console (declared in console.h): the bytes read from
// the keyboard into keys, escape sequences and 8-bit controls each one key.
#include "platform/console.h"

namespace {

constexpr unsigned char escape = 0x1b;
// The 8-bit controls that start a sequence as ESC [ and ESC O do, and the
// lead byte of their UTF-8 form (C2 9B, C2 8F).
constexpr unsigned char csi_8bit = 0x9b;
constexpr unsigned char ss3_8bit = 0x8f;
constexpr unsigned char c1_utf8_lead = 0xc2;

bool is_parameter_byte(unsigned char b) { return b >= 0x30 && b <= 0x3f; }
bool is_intermediate_byte(unsigned char b) { return b >= 0x20 && b <= 0x2f; }
bool is_final_byte(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

}  // namespace

void KeyDecoder::push(int key)
{
    if (count_ == queue_capacity) return;
    keys_[(first_ + count_) % queue_capacity] = key;
    ++count_;
}

int KeyDecoder::take_key()
{
    if (count_ == 0) return key_end_of_input;
    const int key = keys_[first_];
    first_ = (first_ + 1) % queue_capacity;
    --count_;
    return key;
}

// The sequence is complete, or ends here: one key, unless it is the late rest
// of one whose key was given when it timed out.
void KeyDecoder::end_sequence()
{
    if (!silent_) push(key_extended);
    silent_ = false;
    state_ = State::ground;
}

void KeyDecoder::ground_byte(unsigned char byte, std::uint64_t now_us)
{
    if (timed_out_ != State::ground) {
        const State resumed = timed_out_;
        timed_out_ = State::ground;
        const bool in_time = now_us >= timed_out_us_ && now_us - timed_out_us_ < late_rest_us;
        bool continues = false;
        switch (resumed) {
        case State::escape:
            continues = byte == '[' || byte == 'O';
            break;
        case State::csi_start:
            continues = byte == '[' || is_parameter_byte(byte) || is_intermediate_byte(byte) ||
                        is_final_byte(byte);
            break;
        case State::csi:
            continues = is_parameter_byte(byte) || is_intermediate_byte(byte) || is_final_byte(byte);
            break;
        case State::csi_linux:
            continues = is_final_byte(byte);
            break;
        case State::ss3:
            continues = is_parameter_byte(byte) || is_final_byte(byte);
            break;
        case State::ground:
        case State::c1_lead:
            break;
        }
        if (in_time && continues) {
            state_ = resumed;
            silent_ = true;
            feed(byte, now_us);
            return;
        }
    }
    if (byte == escape || byte == c1_utf8_lead) {
        state_ = byte == escape ? State::escape : State::c1_lead;
        last_byte_us_ = now_us;
    } else if (byte == csi_8bit) {
        state_ = State::csi_start;
        last_byte_us_ = now_us;
    } else if (byte == ss3_8bit) {
        state_ = State::ss3;
        last_byte_us_ = now_us;
    } else {
        push(byte);
    }
}

// A C2 that does not lead a C1 control was a plain byte (the first of a
// character such as C2 B0); what follows it is a key of its own.
void KeyDecoder::end_c1_lead()
{
    push(c1_utf8_lead);
    silent_ = false;
    state_ = State::ground;
}

void KeyDecoder::feed(unsigned char byte, std::uint64_t now_us)
{
    switch (state_) {
    case State::ground:
        ground_byte(byte, now_us);
        return;

    case State::c1_lead:
        if (byte == csi_8bit || byte == ss3_8bit) {
            last_byte_us_ = now_us;
            state_ = byte == csi_8bit ? State::csi_start : State::ss3;
        } else {
            end_c1_lead();
            ground_byte(byte, now_us);
        }
        return;

    case State::escape:
        last_byte_us_ = now_us;
        if (byte == '[') {
            state_ = State::csi_start;
        } else if (byte == 'O') {
            state_ = State::ss3;
        } else if (byte == escape) {
            // The first ESC was the Escape key; this one starts anew.
            end_sequence();
            state_ = State::escape;
        } else {
            // Alt with a key: the key goes with the ESC.
            end_sequence();
        }
        return;

    case State::csi_start:
        if (byte == '[') {
            last_byte_us_ = now_us;
            state_ = State::csi_linux;
            return;
        }
        state_ = State::csi;
        [[fallthrough]];
    case State::csi:
        if (is_parameter_byte(byte) || is_intermediate_byte(byte)) {
            last_byte_us_ = now_us;
            return;
        }
        break;

    case State::csi_linux:
        break;

    case State::ss3:
        if (is_parameter_byte(byte)) {
            last_byte_us_ = now_us;
            return;
        }
        break;
    }

    // A sequence's last byte, or a byte that cannot continue it.
    end_sequence();
    if (!is_final_byte(byte)) ground_byte(byte, now_us);
}

bool KeyDecoder::expire(std::uint64_t now_us)
{
    if (!incomplete() || time_left(now_us) > 0) return false;
    if (state_ == State::c1_lead) {
        end_c1_lead();
        return true;
    }
    const bool gives_key = !silent_;
    // Its rest may still come, late.
    timed_out_ = state_;
    timed_out_us_ = last_byte_us_;
    end_sequence();
    return gives_key;
}

void KeyDecoder::finish()
{
    if (!incomplete()) return;
    if (state_ == State::c1_lead)
        end_c1_lead();
    else
        end_sequence();
}

std::uint64_t KeyDecoder::time_left(std::uint64_t now_us) const
{
    if (!incomplete()) return 0;
    const std::uint64_t waited = now_us > last_byte_us_ ? now_us - last_byte_us_ : 0;
    return waited >= escape_timeout_us ? 0 : escape_timeout_us - waited;
}
