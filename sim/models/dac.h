// Model of DAC channel 1 of the STM32F072 with its output buffer and the board's analog stage.
//
// With the trigger enabled (TEN1) and TIM3's trigger output selected (TSEL1 = 001), each trigger
// moves the holding register into the output register at once (the chip takes one APB cycle; the
// model does not delay it), records the code in the probe, and, with DMAEN1, requests the next
// sample from its DMA channel. A trigger that finds the previous request still unserved is a DMA
// underrun: DMAUDR1 is set, the request is withdrawn and no further requests are made until software
// clears the flag; the output keeps its last code. Without the trigger, a write to the holding
// register converts at once. Channel 2, the wave generators and the software trigger are rejected.
//
// Wiring: connect() links TIM3's trigger output to trigger() and the DMA requests to DMA channel 3
// by direct pointers (no std::function on the per-sample path).
#pragma once
#include <cstdint>

#include "sim/machine/machine.h"
#include "sim/models/probes.h"
#include "sim/models/rcc.h"

namespace sim {

class Dma;
class Timer;

class Dac final : public Model {
  public:
    Dac(Machine& machine, const char* name, uint32_t base, int irq);

    uint32_t read(uint32_t off) override;
    // Inline: DHR12R1, written by the DMA once per sample, is the hot path.
    void write(uint32_t off, uint32_t value) override {
        check_clock(off);
        if (off == kDhr12r1Offset) [[likely]]
            return write_dhr(value);
        write_other(off, value);
    }

    // A pulse of TIM3's trigger output.
    void trigger(Tick t);
    // n pulses, at t, t + period, ...; at most quiet_triggers() of them.
    void play(Tick t, Tick period, uint64_t n);
    void set_dma(Dma* dma, int channel);
    // The timer whose trigger output drives this DAC, told of every change to the stream.
    void set_trigger_source(Timer* timer) { timer_ = timer; }
    // How many of the next triggers are certain to do nothing but convert, record the code and have the
    // DMA move one item into the holding register (UINT64_MAX: every one).
    uint64_t quiet_triggers() const;
    // The DAC's register set or the DMA channel behind it changed.
    void stream_changed();
    // A data holding register of channel 1 (a DMA target that only loads the next code).
    static constexpr bool holding_register(uint32_t off) { return off == 0x08 || off == 0x0C || off == 0x10; }
    void set_clock_check(const Rcc* rcc, Rcc::Clock clock) {
        clock_word_ = rcc ? rcc->enable_word(clock) : nullptr;
        clock_mask_ = rcc ? Rcc::enable_mask(clock) : 0;
    }

    DacProbe& probe() { return probe_; }
    const DacProbe& probe() const { return probe_; }
    uint16_t output() const { return dor_; } // DOR1
    bool underrun() const { return sr_ & kDmaUdr; }

  private:
    static constexpr uint32_t kDmaUdr = 1u << 13;
    static constexpr uint32_t kDhr12r1Offset = 0x08, kEn1 = 1u << 0, kTen1 = 1u << 2;
    void write_other(uint32_t off, uint32_t value);
    void write_register(uint32_t off, uint32_t value);
    void write_dhr(uint32_t value12) {
        dhr_ = static_cast<uint16_t>(value12 & 0xFFFu);
        if ((cr_ & (kEn1 | kTen1)) == kEn1) convert_now();
    }
    void convert_now();
    void check_clock(uint32_t off) const {
        if (clock_word_ && !(*clock_word_ & clock_mask_)) clock_off(off);
    }
    [[noreturn]] void clock_off(uint32_t off) const;
    void update_irq();

    const int irq_;
    Dma* dma_ = nullptr;
    int dma_channel_ = 3;
    Timer* timer_ = nullptr;
    const uint32_t* clock_word_ = nullptr; // the RCC enable register holding the DAC's clock bit
    uint32_t clock_mask_ = 0;
    DacProbe probe_;
    uint32_t cr_ = 0, sr_ = 0;
    uint16_t dhr_ = 0, dor_ = 0;
    bool irq_level_ = false;
};

// The DAC stream of the board: TIM3's trigger output drives the DAC, whose requests go to DMA1
// channel 3.
void connect(Timer& tim3, Dac& dac, Dma& dma);

} // namespace sim
