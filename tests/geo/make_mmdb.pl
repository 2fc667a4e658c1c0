#!/usr/bin/perl
# Writes small MaxMind DB files for the geo tests, so no third-party database
# is needed. Each entry gives a network its country, its ASN, or both:
#   perl make_mmdb.pl <out.mmdb> <database_type> [cidr=ISO | cidr=ISO:ASN | cidr=:ASN ...]
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (country => 'map', autonomous_system_number => 'uint32');
my ($out, $type, @entries) = @ARGV;
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => $type,
    languages             => ['en'],
    description           => { en => 'brivel-proxy test data' },
    map_key_type_callback => sub { $types{ $_[0] } // 'utf8_string' },
    alias_ipv6_to_ipv4    => 1,
);
for my $e (@entries) {
    my ($net, $value) = split /=/, $e;
    my ($iso, $asn) = split /:/, $value;
    my %record;
    $record{country} = { iso_code => $iso } if defined $iso && length $iso;
    $record{autonomous_system_number} = $asn + 0 if defined $asn;
    $tree->insert_network($net, \%record);
}
open my $fh, '>:raw', $out or die "$out: $!";
$tree->write_tree($fh);
close $fh;
