#pragma once

// The speech layer's public interface: configuration, audio streams, recognition and
// synthesis over the speech service's REST interface.
#include "speechsdk/AudioStreams.h"
#include "speechsdk/ConnectionHistory.h"
#include "speechsdk/EventSignal.h"
#include "speechsdk/SpeechConfig.h"
#include "speechsdk/SpeechEvents.h"
#include "speechsdk/SpeechException.h"
#include "speechsdk/SpeechRecognizer.h"
#include "speechsdk/SpeechSynthesizer.h"
