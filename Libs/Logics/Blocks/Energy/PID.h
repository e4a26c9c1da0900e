// PID2: the small double-precision PID controller behind the PIDRegulator block. It owns no
// storage: the caller embeds one record in its own state and hands it pointers to the measured
// input, the output and the set point it owns. The controller works in proportional-band form
// (kp is the input span that drives the whole output range, ki an integral time in seconds) and
// keeps its output inside the limits by setting the integral back (anti-windup).
#pragma once

#include <cstdint>

struct PID2
{
  double* input;    // measured value, caller-owned
  double* output;   // where every step writes the controller output, caller-owned
  double* setpoint; // caller-owned
  double outputValue; // the sum of the last compute step, or the limit it was clamped to
  double kp; // proportional band; the gains are stored negated while the direction is reverse
  double ki; // integral time in seconds
  double kd; // derivative gain
  double outputMax;
  double outputMin;
  double errorBand; // the trapezoidal integral step runs only while |error| is at least this
  double bias;
  double integral;      // in output units
  double previousError; // of the last trapezoidal step; 0 when the last step was inside the band
  double lastError;     // of the last compute step
  double lastTime;      // seconds of the last compute step; 0 until started
  double sampleTime;    // seconds between compute steps
  int32_t direction;    // 0 direct, 1 reverse
  uint8_t integralStep; // 1 when the last compute step took the trapezoidal integral step
};

// Limits 0..100, sample time 1 s, direct. A negative gain leaves all three at 0. Always 0.
int32_t PID2_init(PID2* pid, double* input, double* output, double* setpoint, double kp, double ki, double kd,
                  double errorBand, double bias);
// 1 once a sample time has passed since the last compute step; the first call after init or a
// hand-over only starts the timer and answers 0.
uint8_t PID2_need_compute(PID2* pid, double now);
// One controller step at now (seconds); writes the output. Always 1.
uint8_t PID2_compute(PID2* pid, double now);
// Bumpless hand-over: the integral is set so that the controller sums to value (clamped to the
// limits) and the sample timer restarts.
void PID2_setOutput(PID2* pid, double value);
// Ignored as a whole when any gain is negative.
void PID2_tune(PID2* pid, double kp, double ki, double kd);
// 0 direct, 1 reverse.
void PID2_direction(PID2* pid, int32_t direction);
// Ignored unless min < max; clamps the caller's output into the new limits.
void PID2_limits(PID2* pid, double min, double max);
void PID2_setsampletime(PID2* pid, double seconds);
