# fish completion for quillvault

# The command: the first word that is neither an option nor the value of
# --server, the one option that may stand before it.
function __quillvault_command
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for word in $words
        if test $skip = 1
            set skip 0
            continue
        end
        switch $word
            case --server
                set skip 1
            case '-*'
            case '*'
                echo $word
                return 0
        end
    end
    return 1
end

function __quillvault_in
    test "$(__quillvault_command)" = $argv[1]
end

complete -c quillvault -f

# The program itself.
complete -c quillvault -n 'not __quillvault_command' -s h -l help -d 'Print this help message and exit'
complete -c quillvault -n 'not __quillvault_command' -s V -l version -d 'Display program version information and exit'
complete -c quillvault -l server -x -d 'Server URL'
complete -c quillvault -n 'not __quillvault_command' -a create -d 'Create a new encrypted note'
complete -c quillvault -n 'not __quillvault_command' -a view -d 'View an encrypted note'
complete -c quillvault -n 'not __quillvault_command' -a report -d 'Report abuse'
complete -c quillvault -n 'not __quillvault_command' -a delete -d 'Delete a note using its deletion token'
complete -c quillvault -n 'not __quillvault_command' -a contact -d 'Send a contact form message'
complete -c quillvault -n 'not __quillvault_command' -a help -d 'Print this help or the help of the given subcommand'

# Every command has --help (and --server, above).
for command in create view report delete contact
    complete -c quillvault -n "__quillvault_in $command" -s h -l help -d 'Print this help message and exit'
end

complete -c quillvault -n '__quillvault_in help' -a 'create view report delete contact'

# create: -k keeps the allowed values in the order of the help, unsorted.
complete -c quillvault -n '__quillvault_in create' -s f -l file -r -F -d 'Read content from file'
complete -c quillvault -n '__quillvault_in create' -s t -l content-type -x -k -a 'markdown plaintext' -d 'Content type'
complete -c quillvault -n '__quillvault_in create' -s e -l expires -x -k -a '0 1 3 7 30' -d 'Expiry in days (0 for never)'
complete -c quillvault -n '__quillvault_in create' -s m -l max-views -x -k -a '0 1 3 5' -d 'Max view count (0 for unlimited)'
complete -c quillvault -n '__quillvault_in create' -s p -l password -x -d 'Use a specific password instead of generating one'
complete -c quillvault -n '__quillvault_in create' -s o -l output -x -k -a 'text json' -d 'Output format'
complete -c quillvault -n '__quillvault_in create' -l password-file -r -F -d 'Read the password from the first line of FILE'
complete -c quillvault -n '__quillvault_in create' -l copy -d 'Copy the share URL to the clipboard as well'
complete -c quillvault -n '__quillvault_in create' -l clear-after -x -d 'Clear the clipboard after SECONDS seconds (0 for never)'
complete -c quillvault -n '__quillvault_in create' -l qr -d 'Also show the share URL as a QR code on stderr'

complete -c quillvault -n '__quillvault_in view' -s p -l password -x -d 'Password to decrypt the note'
complete -c quillvault -n '__quillvault_in view' -s o -l output -r -F -d 'Output decrypted content to file'
complete -c quillvault -n '__quillvault_in view' -l password-file -r -F -d 'Read the password from the first line of FILE'
complete -c quillvault -n '__quillvault_in view' -l copy -d 'Copy the decrypted content to the clipboard instead of printing it'
complete -c quillvault -n '__quillvault_in view' -l clear-after -x -d 'Clear the clipboard after SECONDS seconds (0 for never)'

complete -c quillvault -n '__quillvault_in report' -s r -l reason -x -d 'Reason for the report'
complete -c quillvault -n '__quillvault_in report' -s d -l description -x -d 'Detailed description'
complete -c quillvault -n '__quillvault_in report' -s e -l email -x -d 'Your email (optional)'
complete -c quillvault -n '__quillvault_in report' -s p -l password -x -d 'Password to decrypt the note'
complete -c quillvault -n '__quillvault_in report' -l password-file -r -F -d 'Read the password from the first line of FILE'

complete -c quillvault -n '__quillvault_in delete' -s t -l token -x -d 'Deletion token'

complete -c quillvault -n '__quillvault_in contact' -s n -l name -x -d 'Your name'
complete -c quillvault -n '__quillvault_in contact' -s e -l email -x -d 'Your email'
complete -c quillvault -n '__quillvault_in contact' -s s -l subject -x -d 'Subject'
complete -c quillvault -n '__quillvault_in contact' -s m -l message -x -d 'Message'
