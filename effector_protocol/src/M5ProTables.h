/*
 * Defines the M5Pro mixer's module numbers, a bit mask of permitted outputs, three X-macro lists
 * and a per-module rule for reported block sizes. TEV_M5PRO_OPERATIONS gives each operation its
 * module, command, data shape and limit; its Output rows leave the output module to be chosen at
 * call time. TEV_M5PRO_COMMANDS and TEV_M5PRO_GETTER_COMMANDS pick which of those operations the
 * adapter exposes and with which JSON keys, matching them by exact name. kBlockRules, indexed by
 * module, decides which reported block sizes are accepted.
 */
#pragma once

// Description tables of the M5Pro mixer: every operation of the model by family, with its
// module, command, data shape, maximum and allowed outputs, and the JSON vocabulary of its
// adapter. The model's named operations and the adapter's commands are generated from these
// lists, so one line describes one operation.
//
// Operation rows, X(shape, name, ...), by shape:
//   Value(name, module, command, type, maximum)       set: (value, 0), or (low, high) for a
//                                                      16-bit type
//   Numbered(name, module, command, maximum)          set: (number, 0, value, 0)
//   EqRecord(name, module, command)                   set: six little-endian words a, b, c, d,
//                                                      e, f; c is 16-bit, the others bytes
//   Output(name, type, command 6/9, command 7/8, maximum, outputs)
//                                                      set on the output given first: (value, 0)
//                                                      or (low, high); outputs as OutputMask
//   OutputEq(name, command 6/9, command 7/8, outputs)  the equaliser record on an output
//   Query(name, module, command)                      query: (0, 0)
//   QueryArg(name, module, command, maximum)          query: (argument, 0)
//   Fixed(name, module, command, byte)                set: (byte, 0)
// A maximum of 0xFFFF means none (the type's range). A value above its maximum, or an output not
// in the row's outputs, is refused with ErrorInvalidParameter and nothing is sent.

namespace TevDevice {
namespace M5Pro {

// The modules of the mixer (the `module` byte of a frame).
enum Module : unsigned char {
    // Rows of module 0 use commands 0 to 3. Work mode and work select take enum-typed values, and
    // command 3 carries the pass flag, 0 or 1. Command 2 carries both the band number, up to 8,
    // and the six-word equaliser record; only their data tell them apart. kBlockRules[0] accepts
    // blocks longer than 97 bytes.
    ModMusic = 0,
    // Module 1 uses commands 0 and 2 to 5, with no row for command 1. The HPF frequency stops at
    // 143 and the FBE at 7. Command 4 again serves both the band number, up to 15, and the
    // equaliser record. Blocks from this module must exceed 161 bytes.
    ModMic = 1,
    // Command 0 is shared by the current-EQ number (0 to 2) and the band record. The Numbered rows
    // on commands 1 and 7 to 12 send (number, 0, value, 0), so MusicDeqSetAttack with number 1 and
    // value 15 sends 1, 0, 15, 0. Blocks from this module are taken only at exactly 74 bytes.
    ModMusicDeq = 2,
    // Same commands and limits as module 2, except that the current-EQ number may reach 4. Its
    // blocks are taken only at exactly 122 bytes.
    ModMicDeq = 3,
    // Echo rows use commands 0 to 10 and 14 to 15, all single bytes. Phase rows allow 0 or 1,
    // levels go up to 100, HPF and LPF up to 205, and pre-delay and delay up to 250. A level of 80
    // goes out as data 80, 0, which the codec frames with length byte 6 in 9 bytes total. Blocks
    // must exceed 41 bytes.
    ModEcho = 4,
    // Reverb rows fill commands 0 to 13 without gaps. The microphone and music LPFs stop at 64
    // while both HPFs reach 205, and both volume attenuations stop at 10. Blocks must exceed 27
    // bytes.
    ModReverb = 5,
    // First of the four output modules. Output rows carry no module of their own: the caller names
    // the output, and it is checked against the row's OutputMask. Main and surround use the row's
    // first command, and the two aux outputs use its second. Most rows give both the same number,
    // but OutputSetCurEQBanID, OutputSetCurEQPass and OutputSetEqInfo send 32 or 33 on main and
    // surround and 29 or 30 on aux. Main-output blocks must exceed 211 bytes.
    ModMainOut = 6,
    // Aux outputs take the second command of an Output row. OutputSetDelay on command 27 and
    // OutputSetMute on 28 are limited to OutAux. They serve aux in place of the left and right
    // delay and mute rows, which are limited to main and surround. Blocks must exceed 131 bytes.
    ModAuxOut1 = 7,
    // Shares every row with module 7, since OutAux holds both bits. It also has the same block
    // rule, more than 131 bytes.
    ModAuxOut2 = 8,
    // Reached through Output rows, as the first command like main, and through three Value rows
    // addressed to module 9 directly. SurOutSetMic4Volume and SurOutSetGuitar4Volume send 16-bit
    // values as (low, high) on commands 17 and 20, up to 82. SurOutSetGuitarToMicVolume sends one
    // byte on 21. Rows limited to OutMainAux, such as the HPF and LPF frequencies, refuse it.
    // Blocks must exceed 231 bytes.
    ModSurOut = 9,
    // The online, heartbeat and offline rows all send command 0x30 with a different fixed byte.
    // Most set rows share their command with a query row, such as music volume on 0x20. Queries
    // send (0, 0); SysMgrGetDevModeName sends its argument, at most 9, and SysMgrGetModuleDatas
    // any byte. This value is also the length of kBlockRules, so module 10 has no block rule.
    ModSystemManager = 10,
};

// As the limit of a byte row it can never be exceeded, since an unsigned char is at most 255, so
// such rows pass every value. Rows typed MusicWorkMode, ChannalMode or AuthMode use it, leaving
// only their type to bound them.
constexpr unsigned short kNoMaximum = 0xFFFF;

// Allowed outputs of an output row, one bit per output module.
enum OutputMask : unsigned short {
    // Each bit position is the output's module number, so an output is allowed when 1 << module is
    // set in the mask; main is 0x40.
    OutMain = 1u << ModMainOut,
    // Both aux outputs together, 0x180. No mask here allows one aux output without the other.
    OutAux = (1u << ModAuxOut1) | (1u << ModAuxOut2),
    // Surround alone, 0x200. It reaches the rows only through OutAll and OutMainSur.
    OutSur = 1u << ModSurOut,
    // 0x3C0, all four outputs. Every Output row without a narrower restriction uses it.
    OutAll = OutMain | OutAux | OutSur,
    // 0x1C0, which excludes surround. A surround request on OutputSetHPFFreq tests 0x200 & 0x1C0 =
    // 0 and is refused with ErrorInvalidParameter before anything is sent.
    OutMainAux = OutMain | OutAux,
    // 0x240. It covers the left and right delay and mute rows and the EQ control mode; the aux
    // outputs handle these through their own rows or have no row for them.
    OutMainSur = OutMain | OutSur,
};

// clang-format off
#define TEV_M5PRO_OPERATIONS(X)                                                                  \
    /* music */                                                                                 \
    X(Value, MusicSetWorkMode, 0, 0, MusicWorkMode, kNoMaximum)                                  \
    X(Value, MusicSetWorkSelect, 0, 1, MusicWorkSelect, kNoMaximum)                              \
    X(Value, MusicSetCurEqBandID, 0, 2, unsigned char, 8)                                        \
    X(EqRecord, MusicSetCurEqInfo, 0, 2)                                                         \
    X(Value, MusicSetEqPass, 0, 3, unsigned char, 1)                                             \
    /* microphone */                                                                            \
    X(Value, MicrophoneSetHPFFreq, 1, 0, unsigned char, 143)                                     \
    X(Value, MicrophoneSetFBE, 1, 2, unsigned char, 7)                                           \
    X(Value, MicrophoneSetAutoMute, 1, 3, unsigned char, 10)                                     \
    X(Value, MicrophoneSetCurBanID, 1, 4, unsigned char, 15)                                     \
    X(EqRecord, MicrophoneSetCurEqInfo, 1, 4)                                                    \
    X(Value, MicrophoneSetPass, 1, 5, unsigned char, 1)                                          \
    /* music dynamic equaliser */                                                               \
    X(Value, MusicDeqSetCurEqID, 2, 0, unsigned char, 2)                                         \
    X(Numbered, MusicDeqSetEQBandPass, 2, 1, 1)                                                  \
    X(EqRecord, MusicDeqSetEqBand, 2, 0)                                                         \
    X(Numbered, MusicDeqSetWorkMode, 2, 7, 2)                                                    \
    X(Numbered, MusicDeqSetAttack, 2, 8, 15)                                                     \
    X(Numbered, MusicDeqSetRelease, 2, 9, 7)                                                     \
    X(Numbered, MusicDeqSetStartLevel, 2, 10, 50)                                                \
    X(Numbered, MusicDeqSetDynamicScale, 2, 11, 40)                                              \
    X(Numbered, MusicDeqSetDynamicMode, 2, 12, 2)                                                \
    /* microphone dynamic equaliser */                                                          \
    X(Value, MicDeqSetCurEqID, 3, 0, unsigned char, 4)                                           \
    X(Numbered, MicDeqSetEQBandPass, 3, 1, 1)                                                    \
    X(EqRecord, MicDeqSetEqBand, 3, 0)                                                           \
    X(Numbered, MicDeqSetWorkMode, 3, 7, 2)                                                      \
    X(Numbered, MicDeqSetAttack, 3, 8, 15)                                                       \
    X(Numbered, MicDeqSetRelease, 3, 9, 7)                                                       \
    X(Numbered, MicDeqSetStartLevel, 3, 10, 50)                                                  \
    X(Numbered, MicDeqSetDynamicScale, 3, 11, 40)                                                \
    X(Numbered, MicDeqSetDynamicMode, 3, 12, 2)                                                  \
    /* echo effect */                                                                           \
    X(Value, EchoEffectSetLevelPhase, 4, 0, unsigned char, 1)                                    \
    X(Value, EchoEffectSetLevel, 4, 1, unsigned char, 100)                                       \
    X(Value, EchoEffectSetDirectLevelPhase, 4, 2, unsigned char, 1)                              \
    X(Value, EchoEffectSetDirectLevel, 4, 3, unsigned char, 100)                                 \
    X(Value, EchoEffectSetHPF, 4, 4, unsigned char, 205)                                         \
    X(Value, EchoEffectSetLPF, 4, 5, unsigned char, 205)                                         \
    X(Value, EchoEffectSetPreDelay, 4, 6, unsigned char, 250)                                    \
    X(Value, EchoEffectSetDelay, 4, 7, unsigned char, 250)                                       \
    X(Value, EchoEffectSetRepeat, 4, 8, unsigned char, 90)                                       \
    X(Value, EchoEffectSetRChDelay, 4, 9, unsigned char, 100)                                    \
    X(Value, EchoEffectSetRChPreDelay, 4, 10, unsigned char, 100)                                \
    X(Value, EchoEffectSetEQBan, 4, 14, unsigned char, 5)                                        \
    X(Value, EchoEffectSetEQBanPass, 4, 15, unsigned char, 1)                                    \
    /* reverb effect */                                                                         \
    X(Value, ReverbEffectSetMicLevelPhase, 5, 0, unsigned char, 1)                               \
    X(Value, ReverbEffectSetMicLevel, 5, 1, unsigned char, 100)                                  \
    X(Value, ReverbEffectSetDirectMicLevelPhase, 5, 2, unsigned char, 1)                         \
    X(Value, ReverbEffectSetDirectMicLevel, 5, 3, unsigned char, 100)                            \
    X(Value, ReverbEffectSetDelay, 5, 4, unsigned char, 80)                                      \
    X(Value, ReverbEffectSetPreDelay, 5, 5, unsigned char, 100)                                  \
    X(Value, ReverbEffectSetMicHPF, 5, 6, unsigned char, 205)                                    \
    X(Value, ReverbEffectSetMicLPF, 5, 7, unsigned char, 64)                                     \
    X(Value, ReverbEffectSetMusLevelPhase, 5, 8, unsigned char, 1)                               \
    X(Value, ReverbEffectSetMusLevel, 5, 9, unsigned char, 100)                                  \
    X(Value, ReverbEffectSetMusHPF, 5, 10, unsigned char, 205)                                   \
    X(Value, ReverbEffectSetMusLPF, 5, 11, unsigned char, 64)                                    \
    X(Value, ReverbEffectSetHighVolAtten, 5, 12, unsigned char, 10)                              \
    X(Value, ReverbEffectSetLowVolAtten, 5, 13, unsigned char, 10)                               \
    /* outputs */                                                                               \
    X(Output, OutputSetMusicLevelSing, unsigned char, 0, 0, 100, OutAll)                         \
    X(Output, OutputSetMusicLevelDisco, unsigned char, 1, 1, 100, OutAll)                        \
    X(Output, OutputSetMusicLevelPhaseSing, unsigned char, 2, 2, 1, OutAll)                      \
    X(Output, OutputSetMusicLevelPhaseDisco, unsigned char, 3, 3, 1, OutAll)                     \
    X(Output, OutputSetMicLevelSing, unsigned char, 4, 4, 100, OutAll)                           \
    X(Output, OutputSetMicLevelDisco, unsigned char, 5, 5, 100, OutAll)                          \
    X(Output, OutputSetMicLevelPhaseSing, unsigned char, 6, 6, 1, OutAll)                        \
    X(Output, OutputSetMicLevelPhaseDisco, unsigned char, 7, 7, 1, OutAll)                       \
    X(Output, OutputSetEchoLevelSing, unsigned char, 8, 8, 100, OutAll)                          \
    X(Output, OutputSetEchoLevelDisco, unsigned char, 9, 9, 100, OutAll)                         \
    X(Output, OutputSetEchoLevelPhaseSing, unsigned char, 10, 10, 1, OutAll)                     \
    X(Output, OutputSetEchoLevelPhaseDisco, unsigned char, 11, 11, 1, OutAll)                    \
    X(Output, OutputSetReverbLevelSing, unsigned char, 12, 12, 100, OutAll)                      \
    X(Output, OutputSetReverbLevelDisco, unsigned char, 13, 13, 100, OutAll)                     \
    X(Output, OutputSetReverbLevelPhaseSing, unsigned char, 14, 14, 1, OutAll)                   \
    X(Output, OutputSetReverbLevelPhaseDisco, unsigned char, 15, 15, 1, OutAll)                  \
    X(Output, OutputSetHPFType, unsigned char, 16, 16, 4, OutAll)                                \
    X(Output, OutputSetHPFFreq, unsigned short, 17, 17, 362, OutMainAux)                         \
    X(Output, OutputSetHPFQ, unsigned char, 18, 18, 23, OutAll)                                  \
    X(Output, OutputSetLPFType, unsigned char, 19, 19, 4, OutAll)                                \
    X(Output, OutputSetLPFFreq, unsigned short, 20, 20, 362, OutMainAux)                         \
    X(Output, OutputSetLPFQ, unsigned char, 21, 21, 23, OutMainAux)                              \
    X(Output, OutputSetAttackTime, unsigned char, 22, 22, 15, OutAll)                            \
    X(Output, OutputSetReleaseTime, unsigned char, 23, 23, 7, OutAll)                            \
    X(Output, OutputSetStartLevel, unsigned char, 24, 24, 50, OutAll)                            \
    X(Output, OutputSetCompressLimitScale, unsigned char, 25, 25, 40, OutAll)                    \
    X(Output, OutputSetCompressLimitMode, unsigned char, 26, 26, 2, OutAll)                      \
    X(Output, OutputSetLeftChannelDelay, unsigned short, 27, 27, 500, OutMainSur)                \
    X(Output, OutputSetRightChannelDelay, unsigned short, 28, 28, 500, OutMainSur)               \
    X(Output, OutputSetDelay, unsigned short, 27, 27, 500, OutAux)                               \
    X(Output, OutputSetLeftChannelMute, ChannalMode, 29, 29, kNoMaximum, OutMainSur)             \
    X(Output, OutputSetRightChannelMute, ChannalMode, 30, 30, kNoMaximum, OutMainSur)            \
    X(Output, OutputSetMute, ChannalMode, 28, 28, kNoMaximum, OutAux)                            \
    X(Output, OutputSetEqControlMode, unsigned char, 31, 31, 3, OutMainSur)                      \
    X(Output, OutputSetCurEQBanID, unsigned char, 32, 29, 7, OutAll)                             \
    X(Output, OutputSetCurEQPass, unsigned char, 33, 30, 1, OutAll)                              \
    X(OutputEq, OutputSetEqInfo, 32, 29, OutAll)                                                 \
    /* surround output */                                                                       \
    X(Value, SurOutSetMic4Volume, 9, 17, unsigned short, 82)                                     \
    X(Value, SurOutSetGuitar4Volume, 9, 20, unsigned short, 82)                                  \
    X(Value, SurOutSetGuitarToMicVolume, 9, 21, unsigned char, 82)                               \
    /* system manager */                                                                        \
    X(Fixed, SysMgrOnline, 10, 0x30, 0x11)                                                       \
    X(Fixed, SysMgrHeartBeat, 10, 0x30, 0x66)                                                    \
    X(Fixed, SysMgrOffline, 10, 0x30, 0xAA)                                                      \
    X(Query, SysMgrGetMainGuitarLevel, 10, 7)                                                    \
    X(Value, SysMgrSetMainGuitarLevel, 10, 7, unsigned char, kNoMaximum)                         \
    X(Value, SysMgrSetGuitarVolume, 10, 6, unsigned char, kNoMaximum)                            \
    X(Query, SysMgrGetGuitarVolume, 10, 6)                                                       \
    X(Query, SysMgrGetMusicVolume, 10, 0x20)                                                     \
    X(Value, SysMgrSetMusicVolume, 10, 0x20, unsigned char, kNoMaximum)                          \
    X(Query, SysMgrGetAux2GuitarLevel, 10, 9)                                                    \
    X(Value, SysMgrSetAux2GuitarLevel, 10, 9, unsigned char, 82)                                 \
    X(Value, SysMgrSetAux1GuitarLevel, 10, 8, unsigned char, 82)                                 \
    X(Query, SysMgrGetAux1GuitarLevel, 10, 8)                                                    \
    X(Query, SysMgrGetMicVolume, 10, 0x21)                                                       \
    X(Value, SysMgrSetMicVolume, 10, 0x21, unsigned char, 82)                                    \
    X(Value, SysMgrSetSurGuitarLevel, 10, 10, unsigned char, 82)                                 \
    X(Query, SysMgrGetSurGuitarLevel, 10, 10)                                                    \
    X(Query, SysMgrGetEffectVolume, 10, 0x22)                                                    \
    X(Value, SysMgrSetEffectVolume, 10, 0x22, unsigned char, 82)                                 \
    X(Value, SysMgrSetAuthMode, 10, 12, AuthMode, kNoMaximum)                                    \
    X(Query, SysMgrGetAuthMode, 10, 12)                                                          \
    X(Query, SysMgrGetSysAuthPwd, 10, 4)                                                         \
    X(Query, SysMgrGetKeyboardLockPwd, 10, 5)                                                    \
    X(Value, SysMgrSetMusicInputGain, 10, 3, unsigned char, 2)                                   \
    X(Query, SysMgrGetMusicInputGain, 10, 3)                                                     \
    X(QueryArg, SysMgrGetDevModeName, 10, 0, 9)                                                  \
    X(Value, SysMgrSetKeybdAutoLockFlag, 10, 13, unsigned char, 1)                               \
    X(Query, SysMgrGetKeybdAutoLockFlag, 10, 13)                                                 \
    X(Value, SysMgrSetMusicInputPort, 10, 14, unsigned char, 2)                                  \
    X(Query, SysMgrGetMusicInputPort, 10, 14)                                                    \
    X(Value, SysMgrSetRomoteCtrlFlag, 10, 17, unsigned char, 1)                                  \
    X(Query, SysMgrGetRomoteCtrlFlag, 10, 17)                                                    \
    X(Query, SysMgrGetDevID, 10, 0x40)                                                           \
    X(Query, SysMgrGetPCLinkAuth, 10, 0x50)                                                      \
    X(Value, SysMgrSetDevModeSave, 10, 1, unsigned char, kNoMaximum)                             \
    X(Query, SysMgrGetDevModeInvoke, 10, 1)                                                      \
    X(Value, SysMgrSetDevModeInvoke, 10, 2, unsigned char, kNoMaximum)                           \
    X(QueryArg, SysMgrGetModuleDatas, 10, 16, kNoMaximum)
// Not in the rows: SysMgrSetSysAuthPwd and SysMgrSetKeyboardLockPwd (commands 4 and 5, the
// password bytes), SysMgrSetDevModeName (command 0, the 22-byte encoded name) and
// SysMgrDownloadSetting2Dev (command 15, module, 0, block): their data are not one value.

// The adapter's vocabulary: X(command, keys...) calls the model operation of the same name with
// the keys in order; a 16-bit argument of the operation takes a 16-bit value, every other int
// is narrowed to 8 bits. Commands without keys are in TEV_M5PRO_GETTER_COMMANDS.
#define TEV_M5PRO_COMMANDS(X)                                                                    \
    X(MusicSetCurEqInfo, "id", "type", "freq", "gain", "peq", "seq")                             \
    X(MusicSetEqPass, "pass")                                                                    \
    X(MicrophoneSetHPFFreq, "freq")                                                              \
    X(MicrophoneSetFBE, "fbe")                                                                   \
    X(MicrophoneSetAutoMute, "mode")                                                             \
    X(MicrophoneSetCurEqInfo, "id", "type", "freq", "gain", "peq", "seq")                        \
    X(MicrophoneSetPass, "pass")                                                                 \
    X(MusicDeqSetEQBandPass, "id", "pass")                                                       \
    X(MusicDeqSetEqBand, "id", "type", "freq", "gain", "peq", "seq")                             \
    X(MusicDeqSetWorkMode, "id", "mode")                                                         \
    X(MusicDeqSetAttack, "id", "attack")                                                         \
    X(MusicDeqSetRelease, "id", "release")                                                       \
    X(MusicDeqSetStartLevel, "id", "level")                                                      \
    X(MusicDeqSetDynamicScale, "id", "scale")                                                    \
    X(MusicDeqSetDynamicMode, "id", "mode")                                                      \
    X(MicDeqSetEQBandPass, "id", "pass")                                                         \
    X(MicDeqSetEqBand, "id", "type", "freq", "gain", "peq", "seq")                               \
    X(MicDeqSetWorkMode, "id", "mode")                                                           \
    X(MicDeqSetAttack, "id", "attack")                                                           \
    X(MicDeqSetRelease, "id", "release")                                                         \
    X(MicDeqSetStartLevel, "id", "level")                                                        \
    X(MicDeqSetDynamicScale, "id", "scale")                                                      \
    X(MicDeqSetDynamicMode, "id", "mode")                                                        \
    X(EchoEffectSetLevelPhase, "phase")                                                          \
    X(EchoEffectSetLevel, "level")                                                               \
    X(EchoEffectSetDirectLevelPhase, "phase")                                                    \
    X(EchoEffectSetDirectLevel, "level")                                                         \
    X(EchoEffectSetHPF, "hpf")                                                                   \
    X(EchoEffectSetLPF, "lpf")                                                                   \
    X(EchoEffectSetPreDelay, "delay")                                                            \
    X(EchoEffectSetDelay, "delay")                                                               \
    X(EchoEffectSetRepeat, "value")                                                              \
    X(EchoEffectSetRChDelay, "delay")                                                            \
    X(EchoEffectSetRChPreDelay, "delay")                                                         \
    X(ReverbEffectSetMicLevelPhase, "phase")                                                     \
    X(ReverbEffectSetMicLevel, "level")                                                          \
    X(ReverbEffectSetDirectMicLevelPhase, "phase")                                               \
    X(ReverbEffectSetDirectMicLevel, "level")                                                    \
    X(ReverbEffectSetDelay, "delay")                                                             \
    X(ReverbEffectSetPreDelay, "delay")                                                          \
    X(ReverbEffectSetMicHPF, "hpf")                                                              \
    X(ReverbEffectSetMicLPF, "lpf")                                                              \
    X(ReverbEffectSetMusLevelPhase, "phase")                                                     \
    X(ReverbEffectSetMusLevel, "level")                                                          \
    X(ReverbEffectSetMusHPF, "hpf")                                                              \
    X(ReverbEffectSetMusLPF, "lpf")                                                              \
    X(ReverbEffectSetHighVolAtten, "atten")                                                      \
    X(ReverbEffectSetLowVolAtten, "atten")                                                       \
    X(OutputSetMusicLevelSing, "module_id", "level")                                             \
    X(OutputSetMusicLevelDisco, "module_id", "level")                                            \
    X(OutputSetMicLevelSing, "module_id", "level")                                               \
    X(OutputSetMicLevelDisco, "module_id", "level")                                              \
    X(OutputSetEchoLevelSing, "module_id", "level")                                              \
    X(OutputSetEchoLevelDisco, "module_id", "level")                                             \
    X(OutputSetReverbLevelSing, "module_id", "level")                                            \
    X(OutputSetReverbLevelDisco, "module_id", "level")                                           \
    X(OutputSetMusicLevelPhaseSing, "module_id", "phase")                                        \
    X(OutputSetMusicLevelPhaseDisco, "module_id", "phase")                                       \
    X(OutputSetMicLevelPhaseSing, "module_id", "phase")                                          \
    X(OutputSetMicLevelPhaseDisco, "module_id", "phase")                                         \
    X(OutputSetEchoLevelPhaseSing, "module_id", "phase")                                         \
    X(OutputSetEchoLevelPhaseDisco, "module_id", "phase")                                        \
    X(OutputSetReverbLevelPhaseSing, "module_id", "phase")                                       \
    X(OutputSetReverbLevelPhaseDisco, "module_id", "phase")                                      \
    X(OutputSetHPFType, "module_id", "type")                                                     \
    X(OutputSetHPFFreq, "module_id", "frep")                                                     \
    X(OutputSetHPFQ, "module_id", "q_value")                                                     \
    X(OutputSetLPFType, "module_id", "type")                                                     \
    X(OutputSetLPFFreq, "module_id", "freq")                                                     \
    X(OutputSetLPFQ, "module_id", "q_value")                                                     \
    X(OutputSetAttackTime, "module_id", "attack")                                                \
    X(OutputSetReleaseTime, "module_id", "release")                                              \
    X(OutputSetStartLevel, "module_id", "level")                                                 \
    X(OutputSetCompressLimitScale, "module_id", "scale")                                         \
    X(OutputSetCompressLimitMode, "module_id", "mode")                                           \
    X(OutputSetLeftChannelDelay, "module_id", "delay")                                           \
    X(OutputSetRightChannelDelay, "module_id", "delay")                                          \
    X(OutputSetDelay, "module_id", "delay")                                                      \
    X(OutputSetLeftChannelMute, "module_id", "mode")                                             \
    X(OutputSetRightChannelMute, "module_id", "mode")                                            \
    X(OutputSetMute, "module_id", "mode")                                                        \
    X(OutputSetEqControlMode, "module_id", "mode")                                               \
    X(OutputSetCurEQPass, "module_id", "pass")                                                   \
    X(OutputSetEqInfo, "module_id", "id", "type", "freq", "gain", "peq", "seq")                  \
    X(SurOutSetMic4Volume, "volume")                                                             \
    X(SurOutSetGuitar4Volume, "volume")                                                          \
    X(SurOutSetGuitarToMicVolume, "volume")                                                      \
    X(SysMgrSetMainGuitarLevel, "level")                                                         \
    X(SysMgrSetAux1GuitarLevel, "level")                                                         \
    X(SysMgrSetAux2GuitarLevel, "level")                                                         \
    X(SysMgrSetSurGuitarLevel, "level")                                                          \
    X(SysMgrSetGuitarVolume, "volume")                                                           \
    X(SysMgrSetMusicVolume, "volume")                                                            \
    X(SysMgrSetMicVolume, "volume")                                                              \
    X(SysMgrSetEffectVolume, "volume")                                                           \
    X(SysMgrSetDevModeSave, "store_id")                                                          \
    X(SysMgrSetDevModeInvoke, "store_id")                                                        \
    X(SysMgrGetModuleDatas, "module_id")                                                         \
    X(SysMgrDownloadSetting2Dev, "module_id")                                                    \
    X(SysMgrSetAuthMode, "mode")

// The adapter commands that take no JSON keys. All eight are Query rows of module 10 that send (0,
// 0), and each reads back a volume or guitar level that TEV_M5PRO_COMMANDS can set. The other
// Query and QueryArg rows have no adapter command in these lists, except SysMgrGetModuleDatas,
// which takes module_id.
#define TEV_M5PRO_GETTER_COMMANDS(X)                                                             \
    X(SysMgrGetMainGuitarLevel)                                                                  \
    X(SysMgrGetAux1GuitarLevel)                                                                  \
    X(SysMgrGetAux2GuitarLevel)                                                                  \
    X(SysMgrGetSurGuitarLevel)                                                                   \
    X(SysMgrGetGuitarVolume)                                                                     \
    X(SysMgrGetMusicVolume)                                                                      \
    X(SysMgrGetMicVolume)                                                                        \
    X(SysMgrGetEffectVolume)
// clang-format on

// The data blocks the module reports, by module: a block is taken when its size is more than
// `minimum` bytes, or exactly `minimum` when `exact`.
struct BlockRule {
    // Block size bound in bytes: the exclusive lower limit, or the only size accepted when exact
    // is set.
    unsigned short minimum;
    // Set only for the two dynamic equaliser modules in kBlockRules.
    bool exact;
    // With minimum 97 and exact false, 98 bytes pass and 97 fail. With minimum 74 and exact true,
    // only 74 passes.
    bool Accepts(size_t size) const { return exact ? size == minimum : size > minimum; }
};
// Indexed by module number 0 to 9 in the order of Module. The array length is ModSystemManager, so
// a module byte of 10 or more falls outside it.
constexpr BlockRule kBlockRules[ModSystemManager] = {
    {97, false},  {161, false}, {74, true},   {122, true},  {41, false},
    {27, false},  {211, false}, {131, false}, {131, false}, {231, false},
};

}  // namespace M5Pro
}  // namespace TevDevice
