#!/usr/bin/perl
# groff reads a page as Latin-1, and help2man copies the programs' help into it as UTF-8: every
# character beyond ASCII (the em dash in dat2qpk's help) is written as groff's Unicode escape
# instead, which every output device renders or replaces.
#   man_page_escape.pl IN OUT
use strict;
use warnings;

my ($in, $out) = @ARGV;
open my $source, '<:encoding(UTF-8)', $in or die "$in: $!\n";
open my $page, '>', $out or die "$out: $!\n";
while (my $line = <$source>) {
  $line =~ s/([^\x00-\x7F])/sprintf('\\[u%04X]', ord $1)/ge;
  print {$page} $line;
}
close $page or die "$out: $!\n";
