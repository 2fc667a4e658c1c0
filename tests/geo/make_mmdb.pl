#!/usr/bin/perl
# Writes small MaxMind DB files for the geo tests, in the GeoIP2-Country
# layout (country.iso_code), so no third-party database is needed.
#   perl make_mmdb.pl <out.mmdb> <database_type> [cidr=ISO ...]
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $type, @entries) = @ARGV;
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => $type,
    languages             => ['en'],
    description           => { en => 'brivel-proxy test data' },
    map_key_type_callback => sub { $_[0] eq 'country' ? 'map' : 'utf8_string' },
    alias_ipv6_to_ipv4    => 1,
);
for my $e (@entries) {
    my ($net, $iso) = split /=/, $e;
    $tree->insert_network($net, { country => { iso_code => $iso } });
}
open my $fh, '>:raw', $out or die "$out: $!";
$tree->write_tree($fh);
close $fh;
