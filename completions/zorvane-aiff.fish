# SPDX-License-Identifier: MIT
# fish completion for zorvane-aiff.

# The PCM names `zorvane-aiff record -l` prints for -D, each with the first
# line of its description: after the card list, a name stands alone at the
# start of a line, and its description is indented below it. Headings and
# card lines hold spaces; no name does.
function __zorvane_aiff_devices
    set -l tool (commandline -opc)[1]
    test -n "$tool"; or set tool zorvane-aiff
    command -q $tool; or return
    set -l name
    for line in (command $tool record -l 2>/dev/null </dev/null)
        if string match -qr '^[^\s]+$' -- $line; and not string match -q '*:' -- $line
            test -n "$name"; and echo $name
            set name $line
        else if test -n "$name"; and string match -qr '^\s+[^\s]' -- $line
            printf '%s\t%s\n' $name (string trim -- $line)
            set name
        else
            test -n "$name"; and echo $name
            set name
        end
    end
    test -n "$name"; and echo $name
end

set -l commands convert info record repair help
set -l c zorvane-aiff

complete -c $c -f
complete -c $c -n "not __fish_seen_subcommand_from $commands" -l help -d 'Print the usage'
complete -c $c -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c $c -n "not __fish_seen_subcommand_from $commands" -a convert -d 'Convert WAV files into 8-bit mono AIFF files'
complete -c $c -n "not __fish_seen_subcommand_from $commands" -a info -d 'Show the header of WAV and AIFF files'
complete -c $c -n "not __fish_seen_subcommand_from $commands" -a record -d 'Record the capture device into an AIFF file'
complete -c $c -n "not __fish_seen_subcommand_from $commands" -a repair -d 'Finish a recording that was cut short'
complete -c $c -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print the usage'
complete -c $c -n "__fish_seen_subcommand_from help" -a 'convert info record repair'

complete -c $c -n "__fish_seen_subcommand_from convert info record repair" -s h -l help -d 'Print the usage of the command'
complete -c $c -n "__fish_seen_subcommand_from convert info record repair" -s q -l quiet -d 'Print no warnings or progress'

complete -c $c -n "__fish_seen_subcommand_from convert" -s f -l force -d 'Convert a source that would be refused, as the library does'
complete -c $c -n "__fish_seen_subcommand_from convert" -s j -l jobs -x -d 'Files converted at once'
complete -c $c -n "__fish_seen_subcommand_from convert" -s n -l no-clobber -d 'Refuse a destination that exists'
complete -c $c -n "__fish_seen_subcommand_from convert" -s o -l output -x -a '(__fish_complete_directories)' -d 'Write the AIFF files into a directory'
complete -c $c -n "__fish_seen_subcommand_from convert" -s r -l rate -x -a '11025 22050 44100' -d 'Rate of the result'
complete -c $c -n "__fish_seen_subcommand_from convert" -l no-dither -d 'Round to 8 bits instead of dithering'
complete -c $c -n "__fish_seen_subcommand_from convert" -l dither -x -a 'tpdf shaped none' -d 'How the samples are reduced to 8 bits'
complete -c $c -n "__fish_seen_subcommand_from convert" -l normalize -d 'Scale the peak to DB below full scale'
complete -c $c -n "__fish_seen_subcommand_from convert" -l gain -x -d 'Scale the sound by DB decibels'
complete -c $c -n "__fish_seen_subcommand_from convert" -k -a '(__fish_complete_suffix .wav)'

complete -c $c -n "__fish_seen_subcommand_from info" -l json -d 'Print one JSON array with an object per file'
complete -c $c -n "__fish_seen_subcommand_from info" -l levels -d 'Decode and print peak, RMS and clipping'
complete -c $c -n "__fish_seen_subcommand_from info" -k -a '(__fish_complete_suffix .wav .aif .aiff .aifc)'

complete -c $c -n "__fish_seen_subcommand_from record" -s D -l device -x -a '(__zorvane_aiff_devices)' -d 'Record from an ALSA PCM'
complete -c $c -n "__fish_seen_subcommand_from record" -s d -l seconds -x -d 'Stop after a number of whole seconds'
complete -c $c -n "__fish_seen_subcommand_from record" -s f -l force -d 'Replace an existing file'
complete -c $c -n "__fish_seen_subcommand_from record" -s n -l no-clobber -d 'Refuse a file that exists'
complete -c $c -n "__fish_seen_subcommand_from record" -s l -l list-devices -d 'List the capture devices and exit'
complete -c $c -n "__fish_seen_subcommand_from record repair" -k -a '(__fish_complete_suffix .aif .aiff)'
