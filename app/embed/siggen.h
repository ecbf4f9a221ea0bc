// The signal generator's chip image on our own Cortex-M0 core, on the simulated board, in virtual time,
// behind a small C interface: for JavaScript (the page's worker calls the wasm module's exports) and
// native callers alike.
//
//   siggen_board* b = siggen_create(elf_bytes, elf_size, "siggen.elf", NULL);
//   if (siggen_status(b) != SIGGEN_OK) puts(siggen_message(b));   // a bad image: say why
//   siggen_power_on(b);
//   siggen_run_to(b, 1.5 * siggen_ticks_per_second());             // 1.5 s of virtual time
//   siggen_key(b, SIGGEN_KEY_R, 1); siggen_run_for(b, 4800000); siggen_key(b, SIGGEN_KEY_R, 0);
//   const uint8_t* rgba = siggen_glass_rgba(b);                    // 240 x 240 x 4 bytes
//   puts(siggen_snapshot_json(b));                                 // as siggen-emu's snapshot step
//   siggen_run_steps(b, "wait 1s; press MENU1; snapshot pwm.json", 1);
//   siggen_destroy(b);
//
// Time is in ticks of 1/48 us, passed as doubles (exact up to 2^53 ticks, six years).
//
// Every call leaves a status and a message. A stop of the simulator (the firmware used a register or
// bit the board does not model, or the image cannot run on it) never ends the process: the status
// becomes SIGGEN_STOPPED, the board does nothing more, and the caller destroys it and creates another.
// The firmware's own fatal stop (Error_Handler, an unhandled fault) is not an error of the interface:
// the board runs on, and siggen_fatal_stop() and the snapshot say so.
//
// Strings and arrays returned stay valid until the next call on the same board. One thread at a time
// per board; any number of boards.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct siggen_board siggen_board;

enum siggen_status {
    SIGGEN_OK = 0,
    SIGGEN_BAD_IMAGE = 1,    // the ELF cannot be loaded onto the chip: the board cannot run
    SIGGEN_BAD_STEPS = 2,    // steps that cannot be parsed or done here: none of them ran
    SIGGEN_WRITE_FAILED = 3, // a step's file could not be written: the steps stopped there
    SIGGEN_STOPPED = 4,      // the simulator stopped the run: the board does nothing more
    SIGGEN_MISUSE = 5        // a call out of order or out of range (run before power-on, key 7)
};

// The keys, in the order the board wires them.
enum siggen_key {
    SIGGEN_KEY_MENU1 = 0,
    SIGGEN_KEY_MENU2 = 1,
    SIGGEN_KEY_R = 2,
    SIGGEN_KEY_EN = 3,
    SIGGEN_KEY_L = 4
};

// A board with the chip image `elf` (its bytes; `name` names it in messages) loaded into flash, not
// yet powered. `out_dir` is where the steps' files go (created); NULL: a fresh temporary directory,
// removed with the board. Returns NULL only when out of memory; a bad image gives a board whose
// status is SIGGEN_BAD_IMAGE.
siggen_board* siggen_create(const uint8_t* elf, size_t size, const char* name, const char* out_dir);
void siggen_destroy(siggen_board* b);

int siggen_status(const siggen_board* b);
// What the last call that failed found wrong, or "" after a call that succeeded.
const char* siggen_message(const siggen_board* b);

double siggen_ticks_per_second(void);
// "MENU1", "MENU2", "R", "EN", "L"; NULL for another number.
const char* siggen_key_name(int key);

// Starts the core from reset. Once per board.
int siggen_power_on(siggen_board* b);
// Runs the firmware until virtual time `tick` (nothing if it has passed).
int siggen_run_to(siggen_board* b, double tick);
int siggen_run_for(siggen_board* b, double ticks);
double siggen_now(const siggen_board* b);
// Presses (down != 0) or releases a key, now.
int siggen_key(siggen_board* b, int key, int down);
// The firmware is in its fatal stop.
int siggen_fatal_stop(const siggen_board* b);
// Instructions the core has executed since power-on.
double siggen_instructions(const siggen_board* b);

// The panel's glass as it is now: siggen_glass_width() x siggen_glass_height() pixels, RGBA, top row
// first, alpha 255.
const uint8_t* siggen_glass_rgba(siggen_board* b);
int siggen_glass_width(void);
int siggen_glass_height(void);

// The outputs since the previous take (since power-on for the first): the DAC conversions (tick, code
// and socket volts) and the PWM pin's edges (tick and the level from then on), at most the latest
// max_dac and max_edges of them; the older ones are counted as dropped. Returns the conversions
// taken.
size_t siggen_take_samples(siggen_board* b, size_t max_dac, size_t max_edges);
size_t siggen_dac_count(const siggen_board* b);
const double* siggen_dac_ticks(const siggen_board* b);
const uint16_t* siggen_dac_codes(const siggen_board* b);
const float* siggen_dac_volts(const siggen_board* b);
double siggen_dac_dropped(const siggen_board* b);
size_t siggen_pwm_count(const siggen_board* b);
const double* siggen_pwm_ticks(const siggen_board* b);
const uint8_t* siggen_pwm_levels(const siggen_board* b);
double siggen_pwm_dropped(const siggen_board* b);
// The PWM pin's level at the start of the last take.
int siggen_pwm_level_before(const siggen_board* b);

// The measured outputs and the settings now, as JSON: the snapshot's time_s, settings, dds (without
// its buffer), pwm and fatal.
const char* siggen_outputs_json(siggen_board* b);
// The snapshot now: the same text as the snapshot step of siggen-emu writes.
const char* siggen_snapshot_json(siggen_board* b);
// The DAC conversions still held whose ticks lie in [t0, t1), each with the PWM pin's level then, as
// the CSV of a capture step has them (its header first).
const char* siggen_scope_csv(siggen_board* b, double t0, double t1);

// Runs steps of the step language (siggen-emu --do: ';' between steps when semicolons != 0, else one
// a line as in a script file), from now on. Every step is checked before any runs. The files are
// siggen-emu's (a VCD names it as its writer). Steps that write
// PNG files are refused in a build without libpng (the browser's, whose page draws its pictures
// itself).
int siggen_run_steps(siggen_board* b, const char* text, int semicolons);
// Where the last steps ended on the script's own clock: where a step run after them starts (the board
// may have run a few ticks past it, up to an instruction boundary).
double siggen_steps_end(const siggen_board* b);
// The files the steps have written, in order, as a JSON array of their names below out_dir.
const char* siggen_written_json(siggen_board* b);
// The bytes of a file the steps wrote (its name as listed), and their number; NULL when there is no
// such file.
const uint8_t* siggen_file(siggen_board* b, const char* name);
size_t siggen_file_size(const siggen_board* b);

#ifdef __cplusplus
}
#endif
