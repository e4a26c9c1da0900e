// I2C: an I2C bus master that toggles its data and clock lines in software, for front-panel parts
// wired straight to two lines of the board rather than through the companion chip (the APDS9960
// driver sits on it). The lines are reached through one set of accessors: by default they are the
// controller's placeholder hooks, on which nothing ever answers, so every transaction ends at its
// address byte; a board with real lines installs its accessors with I2C_SetLines.
#pragma once

#include <cstdint>

// Result codes of the transfers.
enum I2C_Result : int32_t
{
  I2C_OK = 0,
  I2C_NACK_ADDRESS = 1,  // the address byte was not acknowledged
  I2C_NACK_REGISTER = 2, // a register byte was not acknowledged (BeginTransmission: already open)
  I2C_NACK_DATA = 3,     // a data byte, or the address in read direction, was not acknowledged
  I2C_BAD_ARGUMENT = -1, // no handle, no bytes for a length, or more than 4 register bytes
};

// The master's handle: 1 while a transaction opened by I2C_BeginTransmission is in progress.
struct I2C
{
  uint8_t transaction;
};

// The line accessors. Levels are open-drain: 1 releases the line (the pull-up takes it high), 0 pulls
// it low; the getters return the level on the wire. lock/unlock bracket every transaction, so a board
// that shares the lines with another user can serialise them.
struct I2C_Lines
{
  void* context;
  void (*setSDA)(void* context, uint8_t level);
  uint8_t (*getSDA)(void* context);
  void (*setSCL)(void* context, uint8_t level);
  uint8_t (*getSCL)(void* context);
  void (*lock)(void* context);
  void (*unlock)(void* context);
};

// 1: 16 no-operation instructions per bit delay; otherwise 64.
extern uint8_t g_I2C_SpeedFast;

// Installs the accessors (copied); none restores the placeholder lines.
void I2C_SetLines(const I2C_Lines* lines);
const I2C_Lines* I2C_GetLines(void);

// Addresses are the 8-bit form: bits 7..1 the device address, bit 0 set by the master for reads.
int32_t I2C_Initialize(I2C* handle);
void I2C_Dispose(I2C* handle);

// Start and address byte; the lines stay locked until I2C_EndTransmission.
int32_t I2C_BeginTransmission(I2C* handle, uint8_t address, uint8_t read);
int32_t I2C_EndTransmission(I2C* handle);
// Inside an open transaction: one byte out (the acknowledge is I2C_GetACK's), one byte in.
int32_t I2C_WriteByte(I2C* handle, uint8_t byte);
uint8_t I2C_ReadByte(I2C* handle);
// 0 acknowledged (its clock pulse given), 1 not.
uint8_t I2C_GetACK(I2C* handle);

// Whole transactions (not while one is open on the handle).
int32_t I2C_Write(I2C* handle, uint8_t address, const uint8_t* bytes, uint32_t length);
// regBytes (0..4) bytes of reg, most significant first, then the data bytes.
int32_t I2C_WriteBuffer(I2C* handle, uint8_t address, uint32_t reg, uint8_t regBytes, const uint8_t* bytes,
                        uint32_t length);
int32_t I2C_Read(I2C* handle, uint8_t address, uint8_t* buffer, uint32_t count);
// The register byte in a transaction of its own, then I2C_Read; a refused register byte gives 1.
int32_t I2C_ReadFromReg(I2C* handle, uint8_t address, uint8_t reg, uint8_t* buffer, uint32_t count);
int32_t I2C_ReadBuffer(I2C* handle, uint8_t address, uint32_t reg, uint8_t regBytes, uint8_t* buffer,
                       uint32_t count);
