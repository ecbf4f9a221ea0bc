// Model of the DAC of the STM32F072: both channels (OUT1 on PA4, OUT2 on PA5, both bonded on the 48-pin
// package), their data holding registers in every format (single and dual), triggers, DMA requests and
// underrun, the output buffer switch, and the board's analog stage behind channel 1.
//
// Without a trigger (TENx clear) a write to a holding register is taken into the output register DORx
// one APB cycle later. With a trigger, TIM6, TIM3 or TIM2's trigger output (TSELx 000, 001, 100) moves
// the holding register into DORx three APB cycles after the pulse, and the software trigger (TSELx 111,
// SWTRIGx) one APB cycle after the write; SWTRIGx reads 1 until then. With DMAENx, each hardware trigger
// requests the next sample from the channel's DMA channel (3 for channel 1, 4 for channel 2). A trigger
// that finds the previous request still unserved is a DMA underrun: DMAUDRx is set, the request is
// withdrawn and no further requests are made until software clears the flag; the output keeps its last
// code. The probes stamp each code with the event that converts it (the write, the trigger): the
// output register's delay of one or three APB cycles is in DORx as read, and the analog output's
// settling time after that is not modelled.
//
// Refused: the noise and triangle generators (WAVEx, MAMPx), the triggers of timers the board does not
// model (TIM7, TIM15) and EXTI line 9, a software trigger of a channel that does not select it.
//
// Wiring: set_trigger_timers() names the timers behind TSEL; connect() links the board's.
#pragma once
#include <array>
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
            return write_dhr(ch_[0], value);
        write_other(off, value);
    }
    uint32_t read_sized(uint32_t off, unsigned size) override;
    void write_sized(uint32_t off, unsigned size, uint32_t value) override;
    // The registers as after a reset (the probes keep their history).
    void reset();

    // ---- triggers and DMA ----
    // The timers whose trigger outputs TSELx 000 (TIM6), 001 (TIM3) and 100 (TIM2) select.
    void set_trigger_timers(Timer* tim6, Timer* tim3, Timer* tim2);
    // A channel converts on this timer's trigger pulses.
    bool listens(const Timer* timer) const { return ch_[0].src == timer || ch_[1].src == timer; }
    // A pulse of a timer's trigger output.
    void trigger(const Timer* timer, Tick t);
    // n pulses of the timer, at t, t + period, ...; at most quiet_triggers(timer) of them.
    void play(const Timer* timer, Tick t, Tick period, uint64_t n);
    // How many of the timer's next pulses are certain to do nothing but convert, record the code and
    // have the DMA move one item into the holding register (UINT64_MAX: every one).
    uint64_t quiet_triggers(const Timer* timer) const;
    // The memory those quiet triggers have the DMA read (size 0: none).
    Scheduler::Span stream_memory(const Timer* timer) const;
    void set_dma(Dma* dma);
    // The DAC's register set or a DMA channel behind it changed.
    void stream_changed();
    // A DMA channel's transfer into `off` only loads the holding register of the DAC channel that DMA
    // channel serves (a DMA target the stream may run ahead for).
    static constexpr bool loads_only(int dma_channel, uint32_t off) {
        return dma_channel == 3 ? off == 0x08 || off == 0x0C || off == 0x10
                                : dma_channel == 4 && (off == 0x14 || off == 0x18 || off == 0x1C);
    }
    void set_clock_check(const Rcc* rcc, Rcc::Clock clock) {
        clock_word_ = rcc ? rcc->enable_word(clock) : nullptr;
        clock_mask_ = rcc ? Rcc::enable_mask(clock) : 0;
    }

    // Channel 1 (the board's output) and channel 2.
    DacProbe& probe(int channel = 1) { return ch_[static_cast<std::size_t>(channel - 1)].probe; }
    const DacProbe& probe(int channel = 1) const { return ch_[static_cast<std::size_t>(channel - 1)].probe; }
    uint16_t output(int channel = 1) const; // DORx now
    bool underrun(int channel = 1) const { return sr_ & underrun_bit(channel); }
    bool enabled(int channel) const { return ch_[static_cast<std::size_t>(channel - 1)].cr & kEn; }
    bool buffer_off(int channel) const { return ch_[static_cast<std::size_t>(channel - 1)].cr & kBoff; }

  private:
    static constexpr uint32_t kDhr12r1Offset = 0x08;
    // A channel's half of CR (channel 2's is bits 31:16).
    static constexpr uint32_t kEn = 1u << 0, kBoff = 1u << 1, kTen = 1u << 2, kTselPos = 3, kTsel = 7u << 3,
                              kWave = 3u << 6, kMamp = 0xFu << 8, kDmaEn = 1u << 12, kUdrIe = 1u << 13;
    static constexpr uint32_t kTselSoftware = 7;
    static constexpr uint32_t underrun_bit(int channel) { return 1u << (channel == 1 ? 13 : 29); }

    struct Channel {
        int number = 1;
        uint32_t cr = 0;
        uint16_t dhr = 0;
        // DORx: dor until dor_at, then dor_next.
        uint16_t dor = 0, dor_next = 0;
        Tick dor_at = kNever;
        Tick swtrig_until = 0; // SWTRIGx reads 1 before this
        int dma_channel = 3;
        Timer* src = nullptr; // the timer its hardware trigger selects, while EN and TEN are set
        DacProbe probe;
    };
    void update_sources();
    void notify(Timer* t) const;

    void write_other(uint32_t off, uint32_t value);
    void write_register(uint32_t off, uint32_t value);
    void write_cr(uint32_t off, uint32_t value);
    void write_dhr(Channel& c, uint32_t value12) {
        c.dhr = static_cast<uint16_t>(value12 & 0xFFFu);
        if ((c.cr & (kEn | kTen)) == kEn) convert_now(c);
    }
    void convert_now(Channel& c);
    // DHRx into DORx `delay` ticks after t, the code recorded at t.
    void load(Channel& c, Tick t, Tick delay);
    void trigger_channel(Channel& c, Tick t);
    void request(Channel& c); // the DMA request of a hardware trigger (or the underrun)
    // The timer the channel's trigger selects (or none).
    static const Timer* source(const Channel& c) { return c.src; }
    // The one channel converting on this timer's pulses (nullptr: none, or both).
    Channel* only_listener(const Timer* timer);
    const Channel* only_listener(const Timer* timer) const;
    void check_clock(uint32_t off) const {
        if (clock_word_ && !(*clock_word_ & clock_mask_)) clock_off(off);
    }
    [[noreturn]] void clock_off(uint32_t off) const;
    void update_irq();

    const int irq_;
    Dma* dma_ = nullptr;
    std::array<Timer*, 8> timers_{};       // by TSEL
    const uint32_t* clock_word_ = nullptr; // the RCC enable register holding the DAC's clock bit
    uint32_t clock_mask_ = 0;
    std::array<Channel, 2> ch_;
    uint32_t sr_ = 0;
    bool irq_level_ = false;
};

// The DAC stream of the board: TIM6, TIM3 and TIM2's trigger outputs drive the DAC, whose requests go to
// DMA1 channels 3 and 4.
void connect(Timer& tim6, Timer& tim3, Timer& tim2, Dac& dac, Dma& dma);

} // namespace sim
