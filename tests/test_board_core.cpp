// The simulated board's core: virtual time, SysTick, interrupt delivery, masking and bad accesses.
#include <gtest/gtest.h>

#include <vector>

#include "sim/firmware/harness.h"
#include "stm32f0xx_hal.h"

namespace {

using sim::machine;

int g_systicks = 0;
void count_systick() {
    ++g_systicks;
    HAL_IncTick();
}

TEST(BoardCore, DelayOf200msLastsBetween200And201msAndTheTickRunsEveryMillisecond) {
    sim::board();
    machine().system().set_handler(sim::kExcSysTick, count_systick);
    sim::Tick t0 = 0, t1 = 0;
    sim::run_on_cpu([&] {
        ASSERT_EQ(HAL_Init(), HAL_OK);
        t0 = sim::now();
        HAL_Delay(200);
        t1 = sim::now();
    });
    EXPECT_GE(t1 - t0, sim::ms(200));
    // 201 tick increments from a start just after a reload, plus the tick interrupt's own latency.
    EXPECT_LE(t1 - t0, sim::ms(201) + sim::us(10));

    const int before = g_systicks;
    sim::run_for(sim::ms(1000));
    EXPECT_EQ(g_systicks - before, 1000);
    EXPECT_EQ(machine().system().exceptions_taken(sim::kExcSysTick), static_cast<uint64_t>(g_systicks));
}

std::vector<int> g_order;
void irq5_handler() {
    g_order.push_back(5);
    NVIC_SetPendingIRQ(static_cast<IRQn_Type>(6)); // pending while this handler runs
    (void)static_cast<uint32_t>(SysTick->VAL);     // register accesses inside the handler
    (void)static_cast<uint32_t>(SysTick->VAL);
    g_order.push_back(-5);
}
void irq6_handler() {
    g_order.push_back(6);
}

TEST(BoardCore, InterruptPendingDuringAHandlerIsTakenAfterItReturnsAndNoneWhileMasked) {
    machine().system().set_handler(sim::kExcIrq0 + 5, irq5_handler);
    machine().system().set_handler(sim::kExcIrq0 + 6, irq6_handler);
    sim::run_on_cpu([] {
        NVIC_EnableIRQ(static_cast<IRQn_Type>(5));
        NVIC_EnableIRQ(static_cast<IRQn_Type>(6));
        __disable_irq();
        NVIC_SetPendingIRQ(static_cast<IRQn_Type>(5));
        for (int i = 0; i < 10; ++i)
            (void)static_cast<uint32_t>(SysTick->VAL);
        g_order.push_back(0); // nothing ran while masked
        __enable_irq();
        (void)static_cast<uint32_t>(SysTick->VAL);
    });
    EXPECT_EQ(g_order, (std::vector<int>{0, 5, -5, 6}));
}

TEST(BoardCore, FatalStopMasksInterruptsAndTheHarnessSeesTheMaskedSpin) {
    machine().system().set_handler(sim::kExcSysTick, count_systick);
    sim::start_cpu([] {
        HAL_InitTick(TICK_INT_PRIORITY);
        HAL_Delay(5);
        __disable_irq();
        for (;;)
            __NOP();
    });
    sim::run_for(sim::ms(20));
    EXPECT_TRUE(machine().cpu().masked_spin());
    const int ticks = g_systicks;
    EXPECT_GE(ticks, 6);
    sim::run_for(sim::ms(500));
    EXPECT_EQ(g_systicks, ticks);
    EXPECT_TRUE(machine().cpu().masked_spin());
}

TEST(BoardCore, AnEnabledInterruptWithoutAHandlerOfItsOwnEndsInDefaultHandler) {
    sim::install_firmware_vectors();
    sim::start_cpu([] {
        NVIC_EnableIRQ(static_cast<IRQn_Type>(5)); // EXTI0_1: no handler in this firmware
        NVIC_SetPendingIRQ(static_cast<IRQn_Type>(5));
        for (;;)
            __NOP();
    });
    sim::run_for(sim::ms(5));
    EXPECT_TRUE(machine().cpu().in_default_handler());
    EXPECT_TRUE(sim::fatal_stop());
    EXPECT_EQ(machine().system().active_exception(), sim::kExcIrq0 + 5);
}

TEST(BoardCore, AccessToAnAddressWithoutAModelStopsTheRunNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sim::run_on_cpu([] {
                    auto* tim7 = SIM_PERIPH(TIM_TypeDef, TIM7_BASE); // (TIM7 has no model)
                    tim7->CR1 = 1u;
                }),
                ::testing::ExitedWithCode(70), "0x40001400: no peripheral model");
}

TEST(BoardCore, UnmodelledBitOfAModelledRegisterStopsTheRunNamingTheRegister) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sim::run_on_cpu([] { SCB->SCR = 1u << 2; }), ::testing::ExitedWithCode(70),
                "SCS at 0xE000ED10.*SCR");
}

} // namespace
