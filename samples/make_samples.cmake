# SPDX-License-Identifier: GPL-3.0-or-later
# Synthesises Sonvale's example recordings with SoX.
# cmake -DSOX=/usr/bin/sox -DOUT=<folder> -P make_samples.cmake
file(MAKE_DIRECTORY ${OUT})

function(synth name)
    execute_process(COMMAND ${SOX} -n ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "SoX could not make ${name}")
    endif()
endfunction()

# 44.1 kHz, 16-bit stereo: a plucked chord, each string on its own side.
synth(chord -r 44100 -c 2 -b 16 "${OUT}/Plucked Chord (44.1 kHz 16-bit stereo).wav"
      synth 1.5 pluck C3 pluck G3 pluck E4 pluck C4 fade 0 1.5 0.6 remix 1,3 2,4 norm -3)
# 22.05 kHz, 8-bit mono: a rising and falling tone, like a voice's contour.
synth(tone -r 22050 -c 1 -b 8 "${OUT}/Voice Contour (22.05 kHz 8-bit mono).wav"
      synth 3 sine 180-420 tremolo 5 60 fade 0.05 3 0.3 norm -3)
# 48 kHz, 24-bit stereo: a bell-like chime.
synth(chime -r 48000 -c 2 -b 24 "${OUT}/Chime (48 kHz 24-bit stereo).wav"
      synth 1 sine 880 sine 1320 fade q 0.005 1 0.9 norm -3)
