#include "Libs/Logics/Blocks/Energy/PID.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/VLog/VLog.h"

#include <cmath>
#include <cstdint>

namespace
{

const char* s_Tag = "PID2";

// The error as the integral sees it: while reverse the proportional and derivative terms turn
// round through their negated gains, and the integral has to turn with them or the two fight.
double _IntegralError(const PID2* pid, double error)
{
  return pid->direction == 1 ? -error : error;
}

// A non-finite step (a non-number measurement, a zero band or sample time) would otherwise stay
// in the integral for good and the controller would never recover once the input is sane again.
void _KeepFiniteIntegral(PID2* pid, double before)
{
  if (!std::isfinite(pid->integral))
    pid->integral = before;
}

double _Clamp(const PID2* pid, double value)
{
  if (value > pid->outputMax)
    return pid->outputMax;
  if (value < pid->outputMin)
    return pid->outputMin;
  return value;
}

} // namespace

int32_t PID2_init(PID2* pid, double* input, double* output, double* setpoint, double kp, double ki, double kd,
                  double errorBand, double bias)
{
  *pid = PID2{};
  pid->sampleTime = 1.0;
  pid->errorBand = errorBand;
  pid->bias = bias;
  pid->input = input;
  pid->output = output;
  pid->setpoint = setpoint;
  PID2_limits(pid, 0.0, 100.0);
  PID2_direction(pid, 0);
  PID2_tune(pid, kp, ki, kd);
  pid->lastTime = 0.0;
  pid->integralStep = 0;
  return 0;
}

uint8_t PID2_need_compute(PID2* pid, double now)
{
  if (pid->lastTime == 0.0)
  {
    pid->lastTime = now;
    return 0;
  }
  return now - pid->lastTime >= pid->sampleTime ? 1 : 0;
}

uint8_t PID2_compute(PID2* pid, double now)
{
  double e = *pid->setpoint - *pid->input;
  double K = (pid->outputMax - pid->outputMin) / pid->kp;
  double P = e * K;
  double before = pid->integral;
  double I1 = pid->integral + _IntegralError(pid, e) * pid->sampleTime;
  double D = (e - pid->lastError) / pid->sampleTime * pid->kd;
  double out = P + I1 + D + pid->bias;
  pid->outputValue = out;
  pid->integralStep = 0;
  if (out > pid->outputMax)
  {
    pid->integral = I1 - (out - pid->outputMax);
    out = pid->outputMax;
    pid->outputValue = pid->outputMax;
  }
  else if (out < pid->outputMin)
  {
    pid->integral = I1 + (pid->outputMin - out);
    out = pid->outputMin;
    pid->outputValue = pid->outputMin;
  }
  else
  {
    pid->integral = I1;
    // ki is stored negated while reverse, so its sign tells nothing here; only a zero ki skips
    // the step (it is the divisor).
    if (pid->ki != 0.0)
    {
      if (std::fabs(e) >= pid->errorBand)
      {
        if (e != 0.0)
        {
          pid->integral = before + (_IntegralError(pid, e) + _IntegralError(pid, pid->previousError)) *
                                       (K / pid->ki) * 0.5;
          out = P + pid->integral + D + pid->bias;
          pid->integralStep = 1;
          // The trapezoidal sum may land past a limit; it is set back the same way so the output
          // never leaves the limits and the integral does not wind up behind it.
          if (out > pid->outputMax)
          {
            pid->integral = pid->integral - (out - pid->outputMax);
            out = pid->outputMax;
          }
          else if (out < pid->outputMin)
          {
            pid->integral = pid->integral + (pid->outputMin - out);
            out = pid->outputMin;
          }
        }
        pid->previousError = e;
      }
      else
        pid->previousError = 0.0;
    }
  }
  _KeepFiniteIntegral(pid, before);
  pid->lastTime = now;
  pid->lastError = e;
  *pid->output = out;
  return 1;
}

void PID2_setOutput(PID2* pid, double value)
{
  if (pid->outputMin > value)
    value = pid->outputMin;
  else if (value > pid->outputMax)
    value = pid->outputMax;
  double e = *pid->setpoint - *pid->input;
  double P = (pid->outputMax - pid->outputMin) / pid->kp * e;
  double D = (e - pid->lastError) / pid->sampleTime * pid->kd;
  double before = pid->integral;
  pid->integral = pid->integral - ((P + pid->integral + D + pid->bias) - value);
  _KeepFiniteIntegral(pid, before);
  pid->lastTime = 0.0;
  // The sum can miss the value by a rounding step; the output still stays inside the limits.
  *pid->output = _Clamp(pid, P + pid->integral + D + pid->bias);
}

void PID2_tune(PID2* pid, double kp, double ki, double kd)
{
  if (kp < 0.0 || ki < 0.0 || kd < 0.0)
    return;
  if (pid->direction == 1)
  {
    kp = 0.0 - kp;
    ki = 0.0 - ki;
    kd = 0.0 - kd;
  }
  pid->kp = kp;
  pid->ki = ki;
  pid->kd = kd;
}

void PID2_direction(PID2* pid, int32_t direction)
{
  // Anything but direct is reverse: the tuning tests for 1 exactly.
  direction = direction != 0 ? 1 : 0;
  if (direction != pid->direction)
  {
    pid->kp = 0.0 - pid->kp;
    pid->ki = 0.0 - pid->ki;
    pid->kd = 0.0 - pid->kd;
  }
  pid->direction = direction;
}

void PID2_limits(PID2* pid, double min, double max)
{
  VLOG_DBG(s_Tag, "PID2_limits: %2.2lf - %2.2lf", min, max);
  if (!(min < max))
    return;
  pid->outputMin = min;
  pid->outputMax = max;
  if (pid->output == nullptr)
    return;
  if (*pid->output > max)
    *pid->output = max;
  else if (*pid->output < min)
    *pid->output = min;
}

void PID2_setsampletime(PID2* pid, double seconds)
{
  VLOG_DBG(s_Tag, "PID2_setsampletime: %u", BlockKit_ToU32(seconds));
  pid->sampleTime = seconds;
  PID2_tune(pid, pid->kp, pid->ki, pid->kd);
}
